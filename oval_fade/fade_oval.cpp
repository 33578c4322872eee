// Chooses the code path on every call, which keeps the module free of
// load-time work and cached state. Where the processor's features cost a
// query of the processor to know (processor_features.h), small pictures take
// the baseline path without asking.
#include "fade_oval.h"

#include <initializer_list>

#include "fade_engine.h"
#include "fade_paths.h"
#include "processor_features.h"

namespace oval_fade {

const FadeKernels* BuiltKernels(FadePath path) {
    switch (path) {
        case FadePath::Portable: return &kPortableKernels;
#if OVAL_FADE_HAS_SSE2_PATH
        case FadePath::Sse2: return &kSse2Kernels;
#endif
#if OVAL_FADE_HAS_AVX2_PATH
        case FadePath::Avx2: return &kAvx2Kernels;
#endif
        default: return nullptr;
    }
}

bool IsFadePathSupported(FadePath path) {
#if OVAL_FADE_HAS_AVX2_PATH
    if (path == FadePath::Avx2) {
        return ProcessorRunsAvx2AndFma();
    }
#endif
    return BuiltKernels(path) != nullptr;
}

FadePath FastestSupportedFadePath() {
    for (FadePath path : {FadePath::Avx2, FadePath::Sse2}) {
        if (IsFadePathSupported(path)) {
            return path;
        }
    }
    return FadePath::Portable;
}

void FadeOval(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    // Measured under a hypervisor, a 64x64 picture takes about 5 us on the
    // SSE2 path and 3.5 us on the AVX2 path, plus 3 us or more for asking.
    constexpr std::int64_t kPixelsWorthAsking = 64 * 64;
    const bool small = std::int64_t{width} * height <= kPixelsWorthAsking && !ProcessorFeaturesAreKept();
    const FadePath baseline = OVAL_FADE_HAS_SSE2_PATH ? FadePath::Sse2 : FadePath::Portable;
    FadeImage(*BuiltKernels(small ? baseline : FastestSupportedFadePath()), width, height, src, dst);
}

}  // namespace oval_fade
