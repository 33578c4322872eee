// Chooses the code path on every call, which keeps the module free of
// load-time work and cached state. Asking the processor costs a few hundred
// cycles on bare metal but about 3 us under a hypervisor, where each query
// traps; so small pictures take the baseline path without asking.
#include "fade_oval.h"

#include <initializer_list>

#include "fade_engine.h"
#include "fade_paths.h"

#if OVAL_FADE_HAS_AVX2_PATH
#include <cpuid.h>
#endif

namespace oval_fade {
namespace {

#if OVAL_FADE_HAS_AVX2_PATH
// The AVX2 path also uses fused multiply-adds; it needs both instruction sets
// and an operating system that saves the YMM registers.
bool ProcessorRunsAvx2AndFma() {
    // Each query may trap to a hypervisor, which costs a microsecond or more:
    // three of them, the highest leaf first.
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
}
#endif

}  // namespace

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
    // SSE2 path and 3.5 us on the AVX2 path, plus 3 us for asking.
    constexpr std::int64_t kPixelsWorthAsking = 64 * 64;
    const bool small = std::int64_t{width} * height <= kPixelsWorthAsking;
    const FadePath baseline = OVAL_FADE_HAS_SSE2_PATH ? FadePath::Sse2 : FadePath::Portable;
    FadeImage(*BuiltKernels(small ? baseline : FastestSupportedFadePath()), width, height, src, dst);
}

}  // namespace oval_fade
