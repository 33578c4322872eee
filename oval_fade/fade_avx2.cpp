// The wider x86-64 path: eight weights and 32 pixels at a time. Only the
// kernels carry the AVX2 (and FMA) target; FadeOval picks this path after
// asking the processor, so nothing here runs on a machine without them.
#include "fade_paths.h"

#if OVAL_FADE_HAS_AVX2_PATH

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "fast_band_weight.h"

#define OVAL_FADE_AVX2 __attribute__((target("avx2")))
#define OVAL_FADE_AVX2_FMA __attribute__((target("avx2,fma")))

namespace oval_fade {
namespace {

// ScaledSine in four lanes, step for step, with fused multiply-adds.
OVAL_FADE_AVX2_FMA inline __attribute__((always_inline)) __m256d ScaledSine(__m256d x) {
    const __m256d y = _mm256_mul_pd(x, x);
    __m256d p = _mm256_set1_pd(kScaledSineCoefficients[0]);
    for (int i = 1; i < kSineCoefficientCount; ++i) {
        p = _mm256_fmadd_pd(p, y, _mm256_set1_pd(kScaledSineCoefficients[i]));
    }
    return _mm256_mul_pd(x, p);
}

// Four lanes of the polynomial's weight for whole-number offsets whose
// squares are `square`, with the angle formed straight from the square as
// square * angleStep + angleBase. `tieDistance` is how far each scaled value
// lies from the nearest integer: within kTieMargin of 0.5 only std::sin can
// round it.
OVAL_FADE_AVX2_FMA inline __attribute__((always_inline)) __m128i FourBandWeights(__m256d square, __m256d angleStep,
                                                                                  __m256d angleBase,
                                                                                  __m256d& tieDistance) {
    const __m256d x = _mm256_fmadd_pd(square, angleStep, angleBase);
    const __m256d scaled = ScaledSine(x);
    // The rounding direction is in the instruction, not in the host's mode;
    // away from ties the nearest integer is the weight whatever the tie rule.
    const __m256d nearest = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    tieDistance = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(scaled, nearest));
    return _mm256_cvttpd_epi32(nearest);
}

// A group of 32 pixels is 96 channel bytes, three whole vectors. Each
// 128-bit lane of those holds sixteen channels starting at pixel
// kLanePixel[lane] (lane 2j and 2j + 1 of vector j), and takes its weights
// from the eight starting there. The blend widens the low and the high eight
// bytes of each lane apart (unpacking, which keeps to lanes), so each vector
// has two shuffles: kLaneShuffles[j][half] spreads pixel weights over those
// channels.
constexpr int kLanePixel[6] = {0, 5, 10, 16, 21, 26};

struct LaneShuffles {
    alignas(32) std::int8_t bytes[3][2][32];
};

constexpr LaneShuffles MakeLaneShuffles() {
    LaneShuffles table{};
    for (int vector = 0; vector < 3; ++vector) {
        for (int half = 0; half < 2; ++half) {
            for (int b = 0; b < 32; ++b) {
                const int lane = 2 * vector + b / 16;
                const int channel = 16 * lane + 8 * half + (b % 16) / 2;
                const int pixel = channel / 3 - kLanePixel[lane];
                table.bytes[vector][half][b] = static_cast<std::int8_t>(2 * pixel + b % 2);
            }
        }
    }
    return table;
}

constexpr LaneShuffles kLaneShuffles = MakeLaneShuffles();

struct WideOrders {
    __m256i lane[3][2];
};

OVAL_FADE_AVX2 WideOrders LoadWideOrders() {
    WideOrders orders{};
    for (int vector = 0; vector < 3; ++vector) {
        for (int half = 0; half < 2; ++half) {
            orders.lane[vector][half] =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneShuffles.bytes[vector][half]));
        }
    }
    return orders;
}

// The two lanes of vector `vector` of a 32-pixel group at `weights`.
OVAL_FADE_AVX2 __m256i LaneWeights(const std::uint16_t* weights, int vector) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + kLanePixel[2 * vector]));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + kLanePixel[2 * vector + 1]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The weights of a group of 32 pixels spread over its channels, for each of
// its three vectors the halves that the blend widens apart.
struct GroupWeights {
    __m256i half[3][2];
};

OVAL_FADE_AVX2 GroupWeights SpreadWeights(const std::uint16_t* weights, const WideOrders& orders) {
    GroupWeights spread{};
    for (int vector = 0; vector < 3; ++vector) {
        const __m256i lanes = LaneWeights(weights, vector);
        spread.half[vector][0] = _mm256_shuffle_epi8(lanes, orders.lane[vector][0]);
        spread.half[vector][1] = _mm256_shuffle_epi8(lanes, orders.lane[vector][1]);
    }
    return spread;
}

// Vector `vector` of the group of 32 pixels at `src`. The move towards white,
// ((255 - p) * w) >> 16, never exceeds 255 - p, so it packs back to bytes and
// adds to p without saturating; 255 - p is p with its bits flipped.
OVAL_FADE_AVX2 __m256i BlendWide(const std::uint8_t* src, const GroupWeights& spread, int vector) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * vector));
    const __m256i room = _mm256_xor_si256(pixels, _mm256_set1_epi8(-1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i movedLow = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(room, zero), spread.half[vector][0]);
    const __m256i movedHigh = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(room, zero), spread.half[vector][1]);
    return _mm256_add_epi8(pixels, _mm256_packus_epi16(movedLow, movedHigh));
}

// The angle of FourBandWeights: square * step + base.
struct AngleOfOffset {
    __m256d step;
    __m256d base;
};

// The squares of eight consecutive whole offsets below kExactSquareOffsets,
// stepped on by eight with additions, (d + 8)^2 = d^2 + (16 d + 64), which
// are exact and leave the multipliers to the sine.
struct EightSquares {
    __m256d low;  // lanes 0 to 3
    __m256d high;
    __m256d lowStep;  // 16 d + 64
    __m256d highStep;
};

OVAL_FADE_AVX2 inline EightSquares SquaresFrom(double first) {
    const __m256d low = _mm256_setr_pd(first, first + 1, first + 2, first + 3);
    const __m256d high = _mm256_add_pd(low, _mm256_set1_pd(4.0));
    const __m256d sixteen = _mm256_set1_pd(16.0);
    const __m256d sixtyFour = _mm256_set1_pd(64.0);
    return {_mm256_mul_pd(low, low), _mm256_mul_pd(high, high), _mm256_add_pd(_mm256_mul_pd(low, sixteen), sixtyFour),
            _mm256_add_pd(_mm256_mul_pd(high, sixteen), sixtyFour)};
}

OVAL_FADE_AVX2 inline __attribute__((always_inline)) void StepOnByEight(EightSquares& squares) {
    squares.low = _mm256_add_pd(squares.low, squares.lowStep);
    squares.high = _mm256_add_pd(squares.high, squares.highStep);
    squares.lowStep = _mm256_add_pd(squares.lowStep, _mm256_set1_pd(128.0));
    squares.highStep = _mm256_add_pd(squares.highStep, _mm256_set1_pd(128.0));
}

// Eight weights of the offsets of `squares`, as numbers; returns whether any
// of them lies near a tie.
OVAL_FADE_AVX2_FMA inline __attribute__((always_inline)) bool EightBandWeights(const EightSquares& squares,
                                                                                const AngleOfOffset& angle,
                                                                                __m128i& low, __m128i& high) {
    __m256d lowDistance;
    __m256d highDistance;
    low = FourBandWeights(squares.low, angle.step, angle.base, lowDistance);
    high = FourBandWeights(squares.high, angle.step, angle.base, highDistance);
    const __m256d distance = _mm256_max_pd(lowDistance, highDistance);
    return _mm256_movemask_pd(_mm256_cmp_pd(distance, _mm256_set1_pd(0.5 - kTieMargin), _CMP_GE_OQ)) != 0;
}

// The row of a slice's weights: dx = firstOffset + i has distance
// m = dx^2 / columnDivisor + rowTerm.
struct WeightRow {
    double columnDivisor;
    double rowTerm;
    std::int64_t firstOffset;
};

// The first `lanes` of eight weights from slice index i on, one at a time,
// each from FastBandWeight: some of them lie near a tie.
OVAL_FADE_AVX2 __attribute__((noinline)) void StoreLanesNearTies(std::size_t i, std::size_t lanes,
                                                                 const WeightRow& row, WeightSlice& slice) {
    for (std::size_t j = 0; j < lanes; ++j) {
        const std::int64_t dx = row.firstOffset + static_cast<std::int64_t>(i + j);
        StorePackedWeight(FastBandWeight(NormalisedDistance(dx, row.columnDivisor, row.rowTerm)), i + j, slice);
    }
}

// StoredWeight of eight weights in [0, kFullWeight]: 65535 becomes 65534,
// and the saturating pack makes 65536 the full mark. `fullLanes` gets a
// bit pair per lane that holds the full mark.
OVAL_FADE_AVX2 inline __attribute__((always_inline)) __m128i PackStoredWeights(__m128i low, __m128i high,
                                                                                int& fullLanes) {
    const __m128i packed = _mm_packus_epi32(low, high);
    const __m128i mark = _mm_set1_epi16(-1);
    fullLanes = _mm_movemask_epi8(_mm_cmpeq_epi16(packed, mark));
    if (fullLanes == 0) {
        return packed;
    }
    const __m128i belowFull = _mm_set1_epi32(kFullWeight - 1);
    const __m128i stored = _mm_packus_epi32(_mm_add_epi32(low, _mm_cmpeq_epi32(low, belowFull)),
                                            _mm_add_epi32(high, _mm_cmpeq_epi32(high, belowFull)));
    fullLanes = _mm_movemask_epi8(_mm_cmpeq_epi16(stored, mark));
    return stored;
}

// Fewer than 96 bytes, in pieces of 32, 16, 8, 4, 2 and 1 that never reach
// past either end. A memcpy of a size the compiler cannot see becomes a
// string instruction here, whose start-up costs more than a group's blend.
OVAL_FADE_AVX2 inline void CopyFewBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    std::size_t at = 0;
    for (; at + 32 <= bytes; at += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at)));
    }
    if (bytes - at >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)));
        at += 16;
    }
    if (bytes - at >= 8) {
        std::memcpy(dst + at, src + at, 8);
        at += 8;
    }
    if (bytes - at >= 4) {
        std::memcpy(dst + at, src + at, 4);
        at += 4;
    }
    if (bytes - at >= 2) {
        std::memcpy(dst + at, src + at, 2);
        at += 2;
    }
    if (bytes - at >= 1) {
        dst[at] = src[at];
    }
}

static_assert(kCopyPieceBytes % 32 == 0, "a piece is copied in whole vectors");

OVAL_FADE_AVX2 inline __attribute__((always_inline)) void CopyPiece(const ByteCopy& piece) {
    for (std::size_t at = 0; at < kCopyPieceBytes; at += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(piece.dst + at),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece.src + at)));
    }
}

struct Avx2Kernels {
    // Straight into the slice, eight at a time, with a piece of the pending
    // copies before each group. A group near a tie goes one by one; past
    // 2^26 the offsets' squares are no longer exact in double precision, and
    // every weight goes one by one.
    OVAL_FADE_AVX2_FMA static void Weights(double columnDivisor, double rowTerm, std::int64_t firstOffset,
                                                  WeightSlice& slice, PendingCopies& copies) {
        const std::size_t n = slice.count;
        slice.firstFull = n;
        const WeightRow row{columnDivisor, rowTerm, firstOffset};
        std::size_t i = 0;
        if (firstOffset + static_cast<std::int64_t>(n) <= kExactSquareOffsets) {
            const double angleScale = static_cast<double>(kAngleScale);
            const AngleOfOffset angle{_mm256_set1_pd(angleScale / columnDivisor),
                                      _mm256_set1_pd((rowTerm - kKeptLimit) * angleScale)};
            EightSquares squares = SquaresFrom(static_cast<double>(firstOffset));
            std::uint16_t* const outward = slice.outward;
            std::uint16_t* const inwardEnd = slice.inward + n;
            const __m128i reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
            // The last one to seven weights come from a whole group too: its
            // stores past them land in the slack, which the engine zeroes
            // afterwards.
            for (; i < n; i += 8) {
                ByteCopy piece;
                if (TakeCopyPiece(copies, piece)) {
                    CopyPiece(piece);
                }
                __m128i low;
                __m128i high;
                const bool nearTie = EightBandWeights(squares, angle, low, high);
                StepOnByEight(squares);
                if (nearTie) {
                    StoreLanesNearTies(i, std::min<std::size_t>(8, n - i), row, slice);
                    continue;
                }
                int fullLanes = 0;
                const __m128i stored = PackStoredWeights(low, high, fullLanes);
                if (fullLanes != 0) {
                    // A lane past the slice may be full too, and firstFull
                    // stays at most `n`.
                    const unsigned fullBytes = static_cast<unsigned>(fullLanes);
                    const auto firstFullLane = static_cast<std::size_t>(__builtin_ctz(fullBytes)) / 2;
                    slice.firstFull = std::min(slice.firstFull, i + firstFullLane);
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outward + i), stored);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(inwardEnd - 8 - i), _mm_shuffle_epi8(stored, reverse));
            }
            return;
        }
        for (; i < n; ++i) {
            StorePackedWeight(
                FastBandWeight(NormalisedDistance(firstOffset + static_cast<std::int64_t>(i), columnDivisor, rowTerm)),
                i, slice);
        }
    }

    // Rows that stay in the caches share each group's spread weights; rows
    // written with streaming stores go one at a time, as their lines start
    // at different pixels.
    OVAL_FADE_AVX2 static void BlendRows(const RowPointers* rows, int rowCount, std::size_t start,
                                         const BandRun& run, bool streaming) {
        if (streaming || rowCount != 2) {
            BlendRowsOneByOne<BlendRun>(rows, rowCount, start, run, streaming);
        } else {
            BlendPairSharingWeights(rows, start, run);
        }
    }

    // Apart from BlendRows, which then costs a streamed row no more than a
    // call.
    OVAL_FADE_AVX2 __attribute__((noinline)) static void BlendPairSharingWeights(const RowPointers* rows,
                                                                                 std::size_t start,
                                                                                 const BandRun& run) {
        const WideOrders wideOrders = LoadWideOrders();
        std::size_t i = 0;
        // Both rows have the same spare pixels: the last group runs into them
        // where there are enough.
        for (; i < run.pixels && i + 32 <= run.pixels + run.spare; i += 32) {
            const GroupWeights spread = SpreadWeights(run.weights + i, wideOrders);
            for (int r = 0; r < 2; ++r) {
                BlendWideGroup(rows[r].src + start + 3 * i, rows[r].dst + start + 3 * i, spread);
            }
        }
        if (i >= run.pixels) {
            return;
        }
        for (int r = 0; r < 2; ++r) {
            BlendGroups(rows[r].src + start, rows[r].dst + start, run, i, wideOrders);
        }
    }

    // Ordinary stores up to the first pixel that starts a cache line (every
    // 64th pixel does), then streaming ones in blocks of 64 pixels, three
    // whole lines, when asked for; ordinary stores for the rest. One call per
    // run: band runs are short, so what a call costs beside its groups counts.
    OVAL_FADE_AVX2 static void BlendRun(const std::uint8_t* src, std::uint8_t* dst, const BandRun& run,
                                        bool streaming) {
        const WideOrders wideOrders = LoadWideOrders();
        std::size_t i = 0;
        if (streaming) {
            // 43 is the inverse of 3 modulo 64.
            const std::size_t head = (BytesToAlignment(dst, kCacheLine) & (kCacheLine - 1)) * 43 % kCacheLine;
            i = std::min(head, run.pixels);
            // The rest of the run follows the head: its source may be read
            // but not written, as streaming stores will write it.
            const BandRun headRun{run.weights, i, i == run.pixels ? run.spare : 0};
            BlendGroups(src, dst, headRun, 0, wideOrders, run.pixels - i);
            for (; i + 64 <= run.pixels; i += 64) {
                // The source two blocks ahead; past the run, or even the
                // buffer, a prefetch is harmless, as it never faults.
                for (std::size_t line = 0; line < 192; line += 64) {
                    _mm_prefetch(reinterpret_cast<const char*>(src + 3 * i + 384 + line), _MM_HINT_T0);
                }
                for (std::size_t group = i; group < i + 64; group += 32) {
                    const GroupWeights spread = SpreadWeights(run.weights + group, wideOrders);
                    for (int k = 0; k < 3; ++k) {
                        _mm256_stream_si256(
                            reinterpret_cast<__m256i*>(dst + 3 * group + 32 * static_cast<std::size_t>(k)),
                            BlendWide(src + 3 * group, spread, k));
                    }
                }
            }
        }
        BlendGroups(src, dst, run, i, wideOrders);
    }

    OVAL_FADE_AVX2 static void CopyLines(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; i += kCacheLine) {
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), first);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), second);
        }
    }

    OVAL_FADE_AVX2 static void FillLines(std::uint8_t* dst, std::size_t bytes) {
        const __m256i white = _mm256_set1_epi8(-1);
        for (std::size_t i = 0; i < bytes; i += kCacheLine) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), white);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), white);
        }
    }

    OVAL_FADE_AVX2 static void FinishStreaming() { _mm_sfence(); }

private:
    // Ordinary stores for the run's pixels from `from` on, in groups of 32,
    // where `readable` source pixels past the run may be read. The last
    // group is whole where the spare pixels after the run take its rest, and
    // is otherwise blended whole into the stack and stored in part: from the
    // source where all its pixels may be read, else from a copy of the run's
    // last pixels (the weights past the run that it reads are slack).
    OVAL_FADE_AVX2 static void BlendGroups(const std::uint8_t* src, std::uint8_t* dst, const BandRun& run,
                                           std::size_t from, const WideOrders& wideOrders,
                                           std::size_t readable = 0) {
        const std::size_t to = run.pixels;
        std::size_t i = from;
        for (; i < to && i + 32 <= to + run.spare; i += 32) {
            BlendWideGroup(src + 3 * i, dst + 3 * i, SpreadWeights(run.weights + i, wideOrders));
        }
        if (i >= to) {
            return;
        }
        const std::size_t bytes = PixelBytes(static_cast<std::int64_t>(to - i));
        alignas(32) std::uint8_t staged[96] = {};
        const std::uint8_t* group = src + 3 * i;
        if (i + 32 > to + readable) {
            CopyFewBytes(staged, group, bytes);
            group = staged;
        }
        BlendWideGroup(group, staged, SpreadWeights(run.weights + i, wideOrders));
        CopyFewBytes(dst + 3 * i, staged, bytes);
    }

    OVAL_FADE_AVX2 static void BlendWideGroup(const std::uint8_t* src, std::uint8_t* dst, const GroupWeights& spread) {
        __m256i vectors[3];
        for (int k = 0; k < 3; ++k) {
            vectors[k] = BlendWide(src, spread, k);
        }
        for (int k = 0; k < 3; ++k) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * static_cast<std::size_t>(k)), vectors[k]);
        }
    }

};

}  // namespace

const FadeKernels kAvx2Kernels = {Avx2Kernels::Weights, Avx2Kernels::BlendRows, StreamedSpans<Avx2Kernels>::Copy,
                                  StreamedSpans<Avx2Kernels>::Fill, Avx2Kernels::FinishStreaming};

}  // namespace oval_fade

#endif
