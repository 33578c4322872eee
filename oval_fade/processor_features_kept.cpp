// The C library asks the processor once, as the process starts, and keeps
// the answer (glibc 2.33 and later): reading it costs nothing, and the module
// keeps nothing of its own.
#include "processor_features.h"

#include <sys/platform/x86.h>

namespace oval_fade {

bool ProcessorRunsAvx2AndFma() {
    // "Active" features are those the processor has and the operating system
    // enables, the YMM state included.
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
}

bool ProcessorFeaturesAreKept() {
    return true;
}

}  // namespace oval_fade
