// The x86-64 baseline path: two weights and sixteen channel bytes at a time.
#include "fade_paths.h"

#if OVAL_FADE_HAS_SSE2_PATH

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "fast_band_weight.h"

namespace oval_fade {
namespace {

// ScaledSine in two lanes, step for step.
__m128d ScaledSine(__m128d x) {
    const __m128d y = _mm_mul_pd(x, x);
    __m128d p = _mm_set1_pd(kScaledSineCoefficients[0]);
    for (int i = 1; i < kSineCoefficientCount; ++i) {
        p = _mm_add_pd(_mm_mul_pd(p, y), _mm_set1_pd(kScaledSineCoefficients[i]));
    }
    return _mm_mul_pd(x, p);
}

// Two lanes of FastBandWeight for the offsets d and d + 1, with m formed by
// the reciprocal of the column divisor; lanes whose scaled value lies near a
// tie are left to the caller, flagged in the returned mask.
int TwoBandWeights(std::int32_t d, double reciprocal, double rowTerm, std::int32_t* weights) {
    const __m128d offset = _mm_cvtepi32_pd(_mm_setr_epi32(d, d + 1, 0, 0));
    const __m128d m = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(offset, offset), _mm_set1_pd(reciprocal)),
                                 _mm_set1_pd(rowTerm));
    const __m128d x = _mm_mul_pd(_mm_sub_pd(m, _mm_set1_pd(kKeptLimit)),
                                 _mm_set1_pd(static_cast<double>(kAngleScale)));
    const __m128d scaled = ScaledSine(x);
    // Truncation is the floor except just below 0, where it gives 0 and a
    // negative fraction far from 0.5 that rounds to 0 all the same.
    const __m128i whole = _mm_cvttpd_epi32(scaled);
    const __m128d fraction = _mm_sub_pd(scaled, _mm_cvtepi32_pd(whole));
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d tieDistance = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(fraction, half));
    const __m128d roundUp = _mm_and_pd(_mm_cmpgt_pd(fraction, half), _mm_set1_pd(1.0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(weights), _mm_add_epi32(whole, _mm_cvttpd_epi32(roundUp)));
    return _mm_movemask_pd(_mm_cmple_pd(tieDistance, _mm_set1_pd(kTieMargin)));
}

struct Sse2Kernels {
    static void BandWeights(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                            std::int32_t* weights) {
        std::int32_t i = 0;
        if (firstOffset + count <= kExactSquareOffsets) {
            const double reciprocal = 1.0 / columnDivisor;
            for (; i + 2 <= count; i += 2) {
                const int nearTie =
                    TwoBandWeights(static_cast<std::int32_t>(firstOffset + i), reciprocal, rowTerm, weights + i);
                for (int lane = 0; lane < 2; ++lane) {
                    if ((nearTie >> lane) & 1) {
                        weights[i + lane] = BandWeight(NormalisedDistance(firstOffset + i + lane, columnDivisor, rowTerm));
                    }
                }
            }
        }
        for (; i < count; ++i) {
            weights[i] = FastBandWeight(NormalisedDistance(firstOffset + i, columnDivisor, rowTerm));
        }
    }

    // Without a byte shuffle the weights are spread to channels in scalar
    // code, sixteen pixels at a time; ordinary stores throughout, as the
    // streaming ones would need aligned pieces.
    static void BlendRun(const std::uint8_t* src, std::uint8_t* dst, const BandRun& run, bool /*streaming*/) {
        std::size_t i = 0;
        for (; i + 16 <= run.pixels; i += 16) {
            std::uint16_t channelWeights[48];
            for (std::size_t c = 0; c < 48; ++c) {
                channelWeights[c] = run.weights[i + c / 3];
            }
            for (std::size_t part = 0; part < 48; part += 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i + part),
                                 BlendSixteen(src + 3 * i + part, channelWeights + part));
            }
        }
        BlendPixels(src, dst, run.weights, i, run.pixels);
    }

    static void CopyLines(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; i += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        }
    }

    static void FillLines(std::uint8_t* dst, std::size_t bytes) {
        const __m128i white = _mm_set1_epi8(-1);
        for (std::size_t i = 0; i < bytes; i += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), white);
        }
    }

    static void FinishStreaming() { _mm_sfence(); }

private:
    static __m128i BlendSixteen(const std::uint8_t* src, const std::uint16_t* weights) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i white = _mm_set1_epi16(255);
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i low = _mm_unpacklo_epi8(pixels, zero);
        const __m128i high = _mm_unpackhi_epi8(pixels, zero);
        const __m128i weightsLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights));
        const __m128i weightsHigh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8));
        const __m128i blendedLow = _mm_add_epi16(low, _mm_mulhi_epu16(_mm_sub_epi16(white, low), weightsLow));
        const __m128i blendedHigh = _mm_add_epi16(high, _mm_mulhi_epu16(_mm_sub_epi16(white, high), weightsHigh));
        return _mm_packus_epi16(blendedLow, blendedHigh);
    }
};

}  // namespace

const FadeKernels kSse2Kernels = {WeightsInChunks<Sse2Kernels::BandWeights>,
                                  BlendRowsOneByOne<Sse2Kernels::BlendRun>, StreamedSpans<Sse2Kernels>::Copy,
                                  StreamedSpans<Sse2Kernels>::Fill,
                                  Sse2Kernels::FinishStreaming};

}  // namespace oval_fade

#endif
