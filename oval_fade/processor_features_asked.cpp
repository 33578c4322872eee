// Asks the processor on every call: without a C library that keeps the
// answer, keeping it would take state in the module.
#include "processor_features.h"

#include "fade_paths.h"

#if OVAL_FADE_HAS_AVX2_PATH
#include <cpuid.h>
#endif

namespace oval_fade {

bool ProcessorRunsAvx2AndFma() {
#if OVAL_FADE_HAS_AVX2_PATH
    // Each query may trap to a hypervisor: three of them, the highest leaf
    // first.
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;  // AVX2 is reported in leaf 7
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned osSavesState = 1u << 27;
    const unsigned hasAvx = 1u << 28;
    const unsigned hasFma = 1u << 12;
    if ((ecx & osSavesState) == 0 || (ecx & hasAvx) == 0 || (ecx & hasFma) == 0) {
        return false;
    }
    unsigned stateLow = 0, stateHigh = 0;
    __asm__("xgetbv" : "=a"(stateLow), "=d"(stateHigh) : "c"(0));
    const unsigned xmmAndYmmState = 0x6;
    if ((stateLow & xmmAndYmmState) != xmmAndYmmState) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const unsigned hasAvx2 = 1u << 5;
    return (ebx & hasAvx2) != 0;
#else
    return false;
#endif
}

bool ProcessorFeaturesAreKept() {
    return false;
}

}  // namespace oval_fade
