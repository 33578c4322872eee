// The code paths of the effect, for the dispatch in FadeOval and for tests
// that hold every path built into this binary to the reference.
#ifndef OVAL_FADE_FADE_PATHS_H
#define OVAL_FADE_FADE_PATHS_H

#include <cstdint>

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

// Whether this binary contains the path.
bool IsFadePathBuilt(FadePath path);
// Whether the path is built and this processor and its operating system run
// it. Asks the processor on every call; nothing is cached.
bool IsFadePathSupported(FadePath path);
// The widest supported path.
FadePath FastestSupportedFadePath();

// The effect through one path, which must be supported. Same contract as FadeOval.
void FadeOvalOn(FadePath path, std::int32_t width, std::int32_t height, const std::uint8_t* src,
                std::uint8_t* dst);

// outward[i] = inward[count - 1 - i] = StoredWeight(BandWeight(m)) for the
// distance m of dx = firstOffset + i in a row with the given row term,
// through one path's weight kernel, which must be supported. Every such m
// must lie in [0.75, 1] and count must not exceed kRowWeights.
void StoredWeightsOn(FadePath path, double columnDivisor, double rowTerm, std::int64_t firstOffset,
                     std::int32_t count, std::uint16_t* outward, std::uint16_t* inward);

// The entry points of each path; declared where the path is built.
void FadeOvalPortable(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst);
void StoredWeightsPortable(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                           std::uint16_t* outward, std::uint16_t* inward);
#if OVAL_FADE_HAS_SSE2_PATH
void FadeOvalSse2(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst);
void StoredWeightsSse2(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                       std::uint16_t* outward, std::uint16_t* inward);
#endif
#if OVAL_FADE_HAS_AVX2_PATH
void FadeOvalAvx2(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst);
void StoredWeightsAvx2(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                       std::uint16_t* outward, std::uint16_t* inward);
#endif

}  // namespace oval_fade

#endif
