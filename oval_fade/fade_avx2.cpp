// The wider x86-64 path: four weights and thirty-two channel bytes at a time.
// Only the kernels carry the AVX2 (and FMA) target; FadeOval picks this path after
// asking the processor, so nothing here runs on a machine without AVX2.
#include "fade_paths.h"

#if OVAL_FADE_HAS_AVX2_PATH

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "fade_engine.h"
#include "fast_band_weight.h"

#define OVAL_FADE_AVX2 __attribute__((target("avx2")))

namespace oval_fade {
namespace {

#define OVAL_FADE_AVX2_FMA __attribute__((target("avx2,fma")))

// SinePolynomial in four lanes, step for step, with fused multiply-adds.
OVAL_FADE_AVX2_FMA __m256d SinePolynomial(__m256d x) {
    const __m256d y = _mm256_mul_pd(x, x);
    __m256d tail = _mm256_set1_pd(kSineCoefficients[0]);
    for (int i = 1; i < kSineCoefficientCount; ++i) {
        tail = _mm256_fmadd_pd(tail, y, _mm256_set1_pd(kSineCoefficients[i]));
    }
    return _mm256_fmadd_pd(_mm256_mul_pd(x, y), tail, x);
}

// Four lanes of FastBandWeight for the offsets in `offset` (whole numbers
// below kExactSquareOffsets), with m formed by the reciprocal of the column
// divisor; lanes whose scaled value lies near a tie are left to the caller,
// flagged in the returned mask.
OVAL_FADE_AVX2_FMA int FourBandWeights(__m256d offset, __m256d reciprocal, __m256d rowTerm, __m128i& weights) {
    const __m256d m = _mm256_fmadd_pd(_mm256_mul_pd(offset, offset), reciprocal, rowTerm);
    const __m256d x = _mm256_mul_pd(_mm256_sub_pd(m, _mm256_set1_pd(kKeptLimit)),
                                    _mm256_set1_pd(static_cast<double>(kAngleScale)));
    const __m256d scaled = _mm256_mul_pd(SinePolynomial(x), _mm256_set1_pd(kFullWeight));
    // The rounding direction is in the instruction, not in the host's mode.
    const __m256d whole = _mm256_round_pd(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d fraction = _mm256_sub_pd(scaled, whole);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d tieDistance = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(fraction, half));
    const __m256d roundUp = _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GT_OQ), _mm256_set1_pd(1.0));
    weights = _mm256_cvttpd_epi32(_mm256_add_pd(whole, roundUp));
    return _mm256_movemask_pd(_mm256_cmp_pd(tieDistance, _mm256_set1_pd(kTieMargin), _CMP_LE_OQ));
}

// Recomputes with std::sin the weights whose bit is set in `nearTie`, bit j
// standing for weights[base + j].
inline void ResolveNearTies(unsigned nearTie, std::int32_t base, std::int64_t firstOffset, double columnDivisor,
                            double rowTerm, std::int32_t* weights) {
    for (std::int32_t j = 0; nearTie != 0; ++j, nearTie >>= 1) {
        if ((nearTie & 1u) != 0) {
            weights[base + j] = BandWeight(NormalisedDistance(firstOffset + base + j, columnDivisor, rowTerm));
        }
    }
}

// Writes the 12 channel entries of four pixels, picked from one vector of
// four weights by `lowOrder` (16-bit entries) and `fullOrder` (8-bit).
OVAL_FADE_AVX2 void SpreadFour(__m128i weights, __m128i fullMask, __m128i lowFirst, __m128i lowSecond,
                               __m128i fullOrder, std::uint16_t* low, std::uint8_t* full) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm_shuffle_epi8(weights, lowFirst));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(low + 8), _mm_shuffle_epi8(weights, lowSecond));
    const __m128i fullBytes = _mm_shuffle_epi8(fullMask, fullOrder);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(full), fullBytes);
    const auto lastFour = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(fullBytes, 8)));
    std::memcpy(full + 8, &lastFour, sizeof lastFour);
}

struct Avx2Kernels {
    OVAL_FADE_AVX2_FMA static void BandWeights(double columnDivisor, double rowTerm, std::int64_t firstOffset,
                                               std::int32_t count, std::int32_t* weights) {
        std::int32_t i = 0;
        if (firstOffset + count <= kExactSquareOffsets) {
            const __m256d reciprocal = _mm256_set1_pd(1.0 / columnDivisor);
            const __m256d term = _mm256_set1_pd(rowTerm);
            const auto first = static_cast<double>(firstOffset);
            __m256d offset = _mm256_setr_pd(first, first + 1, first + 2, first + 3);
            unsigned nearTie = 0;
            for (; i + 4 <= count; i += 4) {
                __m128i four;
                nearTie |= static_cast<unsigned>(FourBandWeights(offset, reciprocal, term, four)) << i % 32;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(weights + i), four);
                offset = _mm256_add_pd(offset, _mm256_set1_pd(4.0));
                if (i % 32 == 28 || i + 8 > count) {
                    ResolveNearTies(nearTie, i - i % 32, firstOffset, columnDivisor, rowTerm, weights);
                    nearTie = 0;
                }
            }
        }
        for (; i < count; ++i) {
            weights[i] = FastBandWeight(NormalisedDistance(firstOffset + i, columnDivisor, rowTerm));
        }
    }

    OVAL_FADE_AVX2 static void SpreadWeights(const std::int32_t* weights, std::int32_t count, BandWeightTable& table) {
        const __m128i outwardLowFirst = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 8, 9, 8, 9);
        const __m128i outwardLowSecond = _mm_setr_epi8(8, 9, 12, 13, 12, 13, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m128i outwardFull = _mm_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
        const __m128i inwardLowFirst = _mm_setr_epi8(12, 13, 12, 13, 12, 13, 8, 9, 8, 9, 8, 9, 4, 5, 4, 5);
        const __m128i inwardLowSecond = _mm_setr_epi8(4, 5, 0, 1, 0, 1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m128i inwardFull = _mm_setr_epi8(12, 12, 12, 8, 8, 8, 4, 4, 4, 0, 0, 0, -1, -1, -1, -1);
        const __m128i fullWeight = _mm_set1_epi32(kFullWeight);
        const auto n = static_cast<std::size_t>(count);
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i));
            const __m128i fullMask = _mm_cmpeq_epi32(four, fullWeight);
            SpreadFour(four, fullMask, outwardLowFirst, outwardLowSecond, outwardFull, table.outwardLow + 3 * i,
                       table.outwardFull + 3 * i);
            const std::size_t inwardAt = 3 * (n - 4 - i);
            SpreadFour(four, fullMask, inwardLowFirst, inwardLowSecond, inwardFull, table.inwardLow + inwardAt,
                       table.inwardFull + inwardAt);
        }
        for (; i < n; ++i) {
            SpreadWeight(weights[i], 3 * i, table.outwardLow, table.outwardFull);
            SpreadWeight(weights[i], 3 * (n - 1 - i), table.inwardLow, table.inwardFull);
        }
    }

    OVAL_FADE_AVX2 static void Blend(const std::uint8_t* src, std::uint8_t* dst, const std::uint16_t* weightLow,
                                     const std::uint8_t* weightFull, std::size_t bytes, bool streaming) {
        if (!streaming) {
            BlendRange(src, dst, weightLow, weightFull, 0, bytes);
            return;
        }
        const LineSplit split = SplitAtLines(dst, bytes);
        BlendRange(src, dst, weightLow, weightFull, 0, split.bodyBegin);
        for (std::size_t i = split.bodyBegin; i < split.bodyEnd; i += kCacheLine) {
            const __m256i first = BlendThirtyTwo(src + i, weightLow + i, weightFull + i);
            const __m256i second = BlendThirtyTwo(src + i + 32, weightLow + i + 32, weightFull + i + 32);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), first);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), second);
        }
        BlendRange(src, dst, weightLow, weightFull, split.bodyEnd, bytes);
    }

    OVAL_FADE_AVX2 static void Copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool streaming) {
        if (!streaming) {
            std::memcpy(dst, src, bytes);
            return;
        }
        const LineSplit split = SplitAtLines(dst, bytes);
        std::memcpy(dst, src, split.bodyBegin);
        for (std::size_t i = split.bodyBegin; i < split.bodyEnd; i += kCacheLine) {
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), first);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), second);
        }
        std::memcpy(dst + split.bodyEnd, src + split.bodyEnd, bytes - split.bodyEnd);
    }

    OVAL_FADE_AVX2 static void Fill(std::uint8_t* dst, std::size_t bytes, bool streaming) {
        if (!streaming) {
            std::memset(dst, 255, bytes);
            return;
        }
        const LineSplit split = SplitAtLines(dst, bytes);
        std::memset(dst, 255, split.bodyBegin);
        const __m256i white = _mm256_set1_epi8(-1);
        for (std::size_t i = split.bodyBegin; i < split.bodyEnd; i += kCacheLine) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), white);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), white);
        }
        std::memset(dst + split.bodyEnd, 255, bytes - split.bodyEnd);
    }

    OVAL_FADE_AVX2 static void FinishStreaming() { _mm_sfence(); }

private:
    // Ordinary stores for bytes [from, to).
    OVAL_FADE_AVX2 static void BlendRange(const std::uint8_t* src, std::uint8_t* dst, const std::uint16_t* weightLow,
                                          const std::uint8_t* weightFull, std::size_t from, std::size_t to) {
        std::size_t i = from;
        for (; i + 32 <= to; i += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), BlendThirtyTwo(src + i, weightLow + i, weightFull + i));
        }
        if (i + 16 <= to) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), BlendSixteen(src + i, weightLow + i, weightFull + i));
            i += 16;
        }
        BlendBytes(src, dst, weightLow, weightFull, i, to);
    }

    OVAL_FADE_AVX2 static __m256i BlendThirtyTwo(const std::uint8_t* src, const std::uint16_t* weightLow,
                                                 const std::uint8_t* weightFull) {
        const __m256i white = _mm256_set1_epi16(255);
        const __m256i low = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        const __m256i high = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
        const __m256i weightsLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weightLow));
        const __m256i weightsHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weightLow + 16));
        const __m256i blendedLow = _mm256_add_epi16(low, _mm256_mulhi_epu16(_mm256_sub_epi16(white, low), weightsLow));
        const __m256i blendedHigh =
            _mm256_add_epi16(high, _mm256_mulhi_epu16(_mm256_sub_epi16(white, high), weightsHigh));
        // The pack works within 128-bit halves; the permute restores byte order.
        const __m256i packed =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(blendedLow, blendedHigh), _MM_SHUFFLE(3, 1, 2, 0));
        return _mm256_or_si256(packed, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weightFull)));
    }

    OVAL_FADE_AVX2 static __m128i BlendSixteen(const std::uint8_t* src, const std::uint16_t* weightLow,
                                               const std::uint8_t* weightFull) {
        const __m256i white = _mm256_set1_epi16(255);
        const __m256i pixels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weightLow));
        const __m256i blended = _mm256_add_epi16(pixels, _mm256_mulhi_epu16(_mm256_sub_epi16(white, pixels), weights));
        const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(blended), _mm256_extracti128_si256(blended, 1));
        return _mm_or_si128(packed, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weightFull)));
    }
};

}  // namespace

void FadeOvalAvx2(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    FadeImage<Avx2Kernels>(width, height, src, dst);
}

void BandWeightsAvx2(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                     std::int32_t* weights) {
    Avx2Kernels::BandWeights(columnDivisor, rowTerm, firstOffset, count, weights);
}

}  // namespace oval_fade

#endif
