// The code paths of the effect: one table of kernels each, for the dispatch
// in FadeOval and for the tests, fuzzers and benchmark that run every path
// this processor runs.
#ifndef OVAL_FADE_FADE_PATHS_H
#define OVAL_FADE_FADE_PATHS_H

#include "fade_kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#define OVAL_FADE_HAS_SSE2_PATH 1
#else
#define OVAL_FADE_HAS_SSE2_PATH 0
#endif
// The wider path needs per-function target attributes.
#if OVAL_FADE_HAS_SSE2_PATH && (defined(__GNUC__) || defined(__clang__))
#define OVAL_FADE_HAS_AVX2_PATH 1
#else
#define OVAL_FADE_HAS_AVX2_PATH 0
#endif

namespace oval_fade {

enum class FadePath { Portable, Sse2, Avx2 };

constexpr FadePath kFadePaths[] = {FadePath::Portable, FadePath::Sse2, FadePath::Avx2};

// The kernels of each path, where it is built.
extern const FadeKernels kPortableKernels;
#if OVAL_FADE_HAS_SSE2_PATH
extern const FadeKernels kSse2Kernels;
#endif
#if OVAL_FADE_HAS_AVX2_PATH
extern const FadeKernels kAvx2Kernels;
#endif

// The table of a path, or null where this binary does not contain the path.
const FadeKernels* BuiltKernels(FadePath path);
// Whether the path is built and this processor and its operating system run
// it. The module keeps no answer: each call reads the C library's, or asks
// the processor where the C library keeps none (processor_features.h).
bool IsFadePathSupported(FadePath path);
// The widest supported path.
FadePath FastestSupportedFadePath();

}  // namespace oval_fade

#endif
