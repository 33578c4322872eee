// What the processor and its operating system run, as the dispatch in
// FadeOval needs to know. One of two files answers, chosen by the build:
// processor_features_kept.cpp where the C library keeps the answer,
// processor_features_asked.cpp, which asks the processor, elsewhere.
#ifndef OVAL_FADE_PROCESSOR_FEATURES_H
#define OVAL_FADE_PROCESSOR_FEATURES_H

namespace oval_fade {

// Whether AVX2 and FMA instructions run here: the processor has both and the
// operating system saves the YMM registers.
bool ProcessorRunsAvx2AndFma();

// Whether ProcessorRunsAvx2AndFma costs no more than a read of memory. Where
// it asks the processor, each query costs a few hundred cycles on bare metal
// but 3 to 15 us under a hypervisor, where each query traps.
bool ProcessorFeaturesAreKept();

}  // namespace oval_fade

#endif
