// The fast oval fade, shared by every code path. Each row splits into five
// contiguous spans, white | band | kept | band | white, whose limits come from
// the row term alone; the kept span is copied, the white spans are filled,
// and only the band needs weights. A weight depends on |dx| and |dy| only, so
// each one serves a pixel and its mirror pixel in a row and its mirror row.
// Each row is still walked from left to right, so that every stream of bytes
// runs forwards and the hardware prefetchers keep up with it.
//
// A code path supplies the per-pixel kernels as static members of `Kernels`:
//   PixelWeightsOf(columnDivisor, rowTerm, firstOffset, count, packed)
//       BandWeight(m) for dx = firstOffset + i, i < count <= kRowWeights, in
//       the form of PixelWeights (PixelWeightsInChunks where a path computes
//       plain weights);
//   BlendRun(src, dst, run, streaming)
//       moves the three bytes of pixel i of the BandRun towards 255 by its
//       weight (BlendRunInParts where a path blends plainly);
//   Copy(src, dst, bytes, streaming), Fill(dst, bytes, streaming)
//       the kept and white spans (src != dst for Copy);
//   FinishStreaming()
//       orders the streaming stores before Apply returns.
// `streaming` asks for stores that bypass the caches, for pictures far larger
// than them; it changes no result.
#ifndef OVAL_FADE_FADE_ENGINE_H
#define OVAL_FADE_FADE_ENGINE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "oval_geometry.h"

namespace oval_fade {

// Band offsets handled per call of a weight kernel.
constexpr std::int32_t kBandChunk = 256;
// Pictures that touch more bytes than this are written with streaming stores:
// they cannot stay in the caches anyway, and reading each destination line
// before overwriting it would cost a third more memory traffic.
constexpr std::size_t kStreamingBytes = std::size_t{16} << 20;
// Offsets below this square exactly as doubles, so vector kernels may square
// them in double precision and get the value of the 64-bit square.
constexpr std::int64_t kExactSquareOffsets = std::int64_t{1} << 26;

// Band offsets whose weights are kept at once: the whole band of a row up to
// 8192 pixels wide (at most half of the half width), about 25 KB of stack.
constexpr std::int64_t kRowWeights = 2048;
// Vector blends may read up to 33 entries past the last weight.
constexpr std::size_t kWeightSlack = 40;

// Per-pixel weights of a run of band offsets in the form the blends take: the
// weight with 65536 saturated to 65535, and 0xFF where it is the full 65536, to
// be or-ed into the result (which turns whatever the saturated weight gave
// into 255).
// `outward` runs in the order of rising |dx| (right of the centre), `inward`
// in falling order (left of the centre).
struct PixelWeights {
    std::uint16_t outwardLow[kRowWeights + kWeightSlack];
    std::uint16_t outwardFull[kRowWeights + kWeightSlack];
    std::uint16_t inwardLow[kRowWeights + kWeightSlack];
    std::uint16_t inwardFull[kRowWeights + kWeightSlack];
    // The outward index of the first full weight, or the count: weights
    // rarely reach 65536, so the blends skip the full marks before it.
    std::size_t firstFull;
};

// Weight i of `count` into all four arrays of PixelWeights.
inline void StorePackedWeight(std::int32_t weight, std::size_t i, std::size_t count, PixelWeights& packed) {
    const bool full = weight == kFullWeight;
    const auto low = static_cast<std::uint16_t>(full ? 0xFFFF : weight);
    const auto fullMark = static_cast<std::uint16_t>(full ? 0xFF : 0);
    packed.outwardLow[i] = low;
    packed.outwardFull[i] = fullMark;
    packed.inwardLow[count - 1 - i] = low;
    packed.inwardFull[count - 1 - i] = fullMark;
    if (full && i < packed.firstFull) {
        packed.firstFull = i;
    }
}

inline void PackWeightsPlainly(const std::int32_t* weights, std::size_t n, PixelWeights& packed) {
    for (std::size_t i = 0; i < n; ++i) {
        StorePackedWeight(weights[i], i, n, packed);
    }
}

// The weights of `packed` back as numbers, for tests of the weight kernels.
inline void UnpackWeights(const PixelWeights& packed, std::int32_t count, std::int32_t* weights) {
    for (std::int32_t i = 0; i < count; ++i) {
        weights[i] = packed.outwardFull[i] != 0 ? kFullWeight : packed.outwardLow[i];
    }
}

// PixelWeightsOf from a kernel BandWeights(columnDivisor, rowTerm,
// firstOffset, count, weights) that computes up to kBandChunk weights as
// numbers.
template <typename Kernels>
void PixelWeightsInChunks(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                          PixelWeights& packed) {
    std::int32_t weights[kRowWeights];
    for (std::int32_t chunk = 0; chunk < count; chunk += kBandChunk) {
        Kernels::BandWeights(columnDivisor, rowTerm, firstOffset + chunk, std::min(kBandChunk, count - chunk),
                             weights + chunk);
    }
    const auto n = static_cast<std::size_t>(count);
    packed.firstFull = n;
    PackWeightsPlainly(weights, n, packed);
}

// Bytes from `at` to the next multiple of `alignment` (a power of two), or
// `alignment` when `at` is already aligned.
inline std::size_t BytesToAlignment(const std::uint8_t* at, std::size_t alignment) {
    return alignment - (reinterpret_cast<std::uintptr_t>(at) & (alignment - 1));
}

constexpr std::size_t kCacheLine = 64;

// A span of destination bytes split where streaming stores may go: the body
// [bodyBegin, bodyEnd) of whole cache lines. The head and tail around it, in
// lines the span shares with its neighbours, take ordinary stores: a line
// written partly by streaming stores would leave its write-combining buffer
// half full, and flushing that costs a read of the line from memory.
struct LineSplit {
    std::size_t bodyBegin;
    std::size_t bodyEnd;
};

inline LineSplit SplitAtLines(const std::uint8_t* dst, std::size_t bytes) {
    const std::size_t head = BytesToAlignment(dst, kCacheLine) & (kCacheLine - 1);
    if (head >= bytes) {
        return {bytes, bytes};
    }
    return {head, head + (bytes - head) / kCacheLine * kCacheLine};
}

// A run of band pixels of one row and their weights, as in PixelWeights.
// [plainFrom, plainTo) holds no full weight, so the full marks may be left
// out there. The `spare` pixels after the run may be written too: their
// weights are zero (so blending leaves each one its source value), and each
// is either kept or rewritten later, so a vector blend can finish the run
// with a whole group instead of a staged one.
struct BandRun {
    const std::uint16_t* low;
    const std::uint16_t* full;
    std::size_t pixels;
    std::size_t plainFrom;
    std::size_t plainTo;
    std::size_t spare;
};

// At most this many spare pixels are offered: the weights past a piece are
// zeroed that far (and read up to kWeightSlack).
constexpr std::size_t kSparePixels = 32;

// One byte of the blend, with the weight split as in PixelWeights.
inline std::uint8_t BlendByte(std::uint8_t p, std::uint16_t weightLow, std::uint16_t weightFull) {
    const std::int32_t moved = ((255 - p) * weightLow) >> 16;
    return static_cast<std::uint8_t>((p + moved) | weightFull);
}

inline void BlendPixels(const std::uint8_t* src, std::uint8_t* dst, const std::uint16_t* weightLow,
                        const std::uint16_t* weightFull, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::uint16_t full = weightFull == nullptr ? 0 : weightFull[i];
        for (std::size_t c = 3 * i; c < 3 * i + 3; ++c) {
            dst[c] = BlendByte(src[c], weightLow[i], full);
        }
    }
}

// Where the spans of one row end, as offsets |dx| from the centre column:
// |dx| < keptReach is kept, keptReach <= |dx| < whiteFrom is the band, the
// rest turns white. Both lie in [0, halfWidth + 1].
struct RowSpans {
    std::int64_t keptReach;
    std::int64_t whiteFrom;
};

// The smallest offset d in [0, limit) for which `past(m(d))` holds, or limit.
// m grows with d (every step of it is monotonic in IEEE arithmetic), so the
// square-root candidate only needs stepping by the exact per-pixel test.
template <typename Past>
std::int64_t FirstOffsetPast(double threshold, Past past, double columnDivisor, double rowTerm,
                             std::int64_t limit) {
    const double room = (threshold - rowTerm) * columnDivisor;
    std::int64_t d = 0;
    if (room > 0) {
        const double root = std::sqrt(room);
        d = root >= static_cast<double>(limit) ? limit : static_cast<std::int64_t>(root);
    }
    while (d > 0 && past(NormalisedDistance(d - 1, columnDivisor, rowTerm))) {
        --d;
    }
    while (d < limit && !past(NormalisedDistance(d, columnDivisor, rowTerm))) {
        ++d;
    }
    return d;
}

inline RowSpans FindRowSpans(double columnDivisor, double rowTerm, std::int64_t halfWidth) {
    const std::int64_t limit = halfWidth + 1;
    const auto atLeastKeptLimit = [](double m) { return !(m < kKeptLimit); };
    const auto beyondWhiteLimit = [](double m) { return m > kWhiteLimit; };
    const std::int64_t keptReach = FirstOffsetPast(kKeptLimit, atLeastKeptLimit, columnDivisor, rowTerm, limit);
    const std::int64_t whiteFrom = FirstOffsetPast(kWhiteLimit, beyondWhiteLimit, columnDivisor, rowTerm, limit);
    return {keptReach, std::max(keptReach, whiteFrom)};
}

struct ImageShape {
    std::int32_t width;
    std::int64_t halfWidth;
    std::int64_t rightReach;  // the largest dx right of the centre
    double columnDivisor;
};

inline std::size_t PixelBytes(std::int64_t pixels) {
    return 3 * static_cast<std::size_t>(pixels);
}

// Asks for the source bytes [from, to) of a row ahead of their use. The band's
// pieces are short and scattered, so no hardware prefetcher sees them coming,
// while the copy and fill of the row give the memory time to deliver them.
inline void PrefetchBytes(const std::uint8_t* row, std::size_t from, std::size_t to) {
#if defined(__GNUC__) || defined(__clang__)
    for (std::size_t at = from; at < to; at += kCacheLine) {
        __builtin_prefetch(row + at);
    }
#else
    (void)row;
    (void)from;
    (void)to;
#endif
}

inline void PrefetchBand(const ImageShape& shape, const RowSpans& spans, const std::uint8_t* src) {
    const std::int64_t hw = shape.halfWidth;
    PrefetchBytes(src, PixelBytes(hw + 1 - spans.whiteFrom), PixelBytes(hw + 1 - spans.keptReach));
    const std::int64_t rightFirst = std::max<std::int64_t>(spans.keptReach, 1);
    const std::int64_t rightEnd = std::min(spans.whiteFrom, shape.rightReach + 1);
    if (rightFirst < rightEnd) {
        PrefetchBytes(src, PixelBytes(hw + rightFirst), PixelBytes(hw + rightEnd));
    }
}

struct RowPointers {
    const std::uint8_t* src;
    std::uint8_t* dst;
};

// The weights of band offsets [first, end), end - first <= kRowWeights.
template <typename Kernels>
void ComputePixelWeights(const ImageShape& shape, double rowTerm, std::int64_t first, std::int64_t end,
                         PixelWeights& packed) {
    const auto count = static_cast<std::int32_t>(end - first);
    Kernels::PixelWeightsOf(shape.columnDivisor, rowTerm, first, count, packed);
    // Zero weights past the piece make its spare pixels blend to themselves.
    for (std::uint16_t* entries : {packed.outwardLow, packed.outwardFull, packed.inwardLow, packed.inwardFull}) {
        std::fill(entries + count, entries + count + kSparePixels, std::uint16_t{0});
    }
}

// A run through a kernel Blend(src, dst, weightLow, weightFull, pixels,
// streaming) that takes null for weightFull where no weight is full: the full
// marks only around the plain part.
template <typename Kernels>
void BlendRunInParts(const std::uint8_t* src, std::uint8_t* dst, const BandRun& run, bool streaming) {
    const std::size_t from = PixelBytes(static_cast<std::int64_t>(run.plainFrom));
    const std::size_t to = PixelBytes(static_cast<std::int64_t>(run.plainTo));
    Kernels::Blend(src, dst, run.low, run.full, run.plainFrom, streaming);
    Kernels::Blend(src + from, dst + from, run.low + run.plainFrom, nullptr, run.plainTo - run.plainFrom, streaming);
    Kernels::Blend(src + to, dst + to, run.low + run.plainTo, run.full + run.plainTo, run.pixels - run.plainTo,
                   streaming);
}

// Blends the run at byte `start` of every row.
template <typename Kernels>
void BlendPiece(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run, bool streaming) {
    for (int r = 0; r < rowCount; ++r) {
        Kernels::BlendRun(rows[r].src + start, rows[r].dst + start, run, streaming);
    }
}

// Pixels of a row after its pixel `last` that a blend may rewrite, at most
// kSparePixels.
inline std::size_t SparePixelsAfter(const ImageShape& shape, std::int64_t last) {
    return static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kSparePixels), shape.width - 1 - last));
}

// The band left of the centre, dx from -(whiteFrom - 1) to -keptReach, in
// pieces of at most kRowWeights offsets from the outside in. Returns whether
// `packed` holds the weights of the whole band afterwards.
template <typename Kernels>
bool BlendLeftBands(const ImageShape& shape, double rowTerm, const RowSpans& spans, const RowPointers* rows,
                    int rowCount, bool streaming, PixelWeights& packed) {
    const std::int64_t hw = shape.halfWidth;
    for (std::int64_t end = spans.whiteFrom; end > spans.keptReach;) {
        const std::int64_t first = std::max(spans.keptReach, end - kRowWeights);
        ComputePixelWeights<Kernels>(shape, rowTerm, first, end, packed);
        const auto pixels = static_cast<std::size_t>(end - first);
        // Inward, the full weights come first.
        // Whatever follows the piece in the row (the next piece, the kept
        // span, the right band or white) is kept or written later.
        const BandRun run{packed.inwardLow, packed.inwardFull, pixels, pixels - packed.firstFull, pixels,
                          SparePixelsAfter(shape, hw - first)};
        BlendPiece<Kernels>(rows, rowCount, PixelBytes(hw - end + 1), run, streaming);
        end = first;
    }
    return spans.whiteFrom - spans.keptReach <= kRowWeights;
}

// The band right of the centre, dx from keptReach to whiteFrom - 1 but never
// the centre column (which belongs to the left) nor past the right edge.
template <typename Kernels>
void BlendRightBands(const ImageShape& shape, double rowTerm, const RowSpans& spans, const RowPointers* rows,
                     int rowCount, bool streaming, bool haveWeights, PixelWeights& packed) {
    const std::int64_t hw = shape.halfWidth;
    for (std::int64_t first = spans.keptReach; first < spans.whiteFrom; first += kRowWeights) {
        const std::int64_t end = std::min(spans.whiteFrom, first + kRowWeights);
        if (!haveWeights) {
            ComputePixelWeights<Kernels>(shape, rowTerm, first, end, packed);
        }
        const std::int64_t from = std::max<std::int64_t>(first, 1);
        const std::int64_t to = std::min(end, shape.rightReach + 1);
        if (from >= to) {
            continue;
        }
        const auto skip = static_cast<std::size_t>(from - first);
        const auto pixels = static_cast<std::size_t>(to - from);
        const std::size_t plain = std::min(pixels, std::max(packed.firstFull, skip) - skip);
        // Past `to` lie the next piece or white, both written later; or the
        // end of the row, where the weights are not zero but nothing is spare.
        const BandRun run{packed.outwardLow + skip, packed.outwardFull + skip, pixels, 0, plain,
                          to == end ? SparePixelsAfter(shape, hw + to - 1) : 0};
        BlendPiece<Kernels>(rows, rowCount, PixelBytes(hw + from), run, streaming);
    }
}

// One or two rows that share a row term, each from left to right:
// white, band, kept, band, white.
template <typename Kernels>
void FadeRows(const ImageShape& shape, double rowTerm, const RowSpans& spans, const RowPointers* rows,
              int rowCount, bool streaming) {
    PixelWeights packed;
    const std::int64_t hw = shape.halfWidth;
    for (int r = 0; r < rowCount; ++r) {
        Kernels::Fill(rows[r].dst, PixelBytes(hw + 1 - spans.whiteFrom), streaming);
    }
    const bool haveWeights = BlendLeftBands<Kernels>(shape, rowTerm, spans, rows, rowCount, streaming, packed);
    if (spans.keptReach > 0 && rows[0].src != rows[0].dst) {
        const std::int64_t first = hw - spans.keptReach + 1;
        const std::int64_t last = hw + std::min(spans.keptReach - 1, shape.rightReach);
        for (int r = 0; r < rowCount; ++r) {
            Kernels::Copy(rows[r].src + PixelBytes(first), rows[r].dst + PixelBytes(first),
                          PixelBytes(last - first + 1), streaming);
        }
    }
    BlendRightBands<Kernels>(shape, rowTerm, spans, rows, rowCount, streaming, haveWeights, packed);
    if (spans.whiteFrom <= shape.rightReach) {
        for (int r = 0; r < rowCount; ++r) {
            Kernels::Fill(rows[r].dst + PixelBytes(hw + spans.whiteFrom),
                          PixelBytes(shape.rightReach + 1 - spans.whiteFrom), streaming);
        }
    }
}

// A width or height of 1 puts the centre on the edge, where the distance would
// be 0/0: such an image is copied unchanged.
inline void CopyRows(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    if (src == dst) {
        return;
    }
    const std::size_t stride = RowStride(width);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * stride;
        std::memcpy(dst + offset, src + offset, PixelBytes(width));
    }
}

// The whole effect; requires width > 0, height > 0 and non-null buffers.
template <typename Kernels>
void FadeImage(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    if (width == 1 || height == 1) {
        CopyRows(width, height, src, dst);
        return;
    }
    const std::size_t stride = RowStride(width);
    const std::int64_t halfWidth = width / 2;
    const std::int64_t halfHeight = height / 2;
    const ImageShape shape{width, halfWidth, width - 1 - halfWidth, ColumnDivisor(halfWidth)};
    const bool streaming = static_cast<std::size_t>(height - 1) * stride + PixelBytes(width) > kStreamingBytes;
    // Rows hh - k and hh + k share the row term; walking k downwards moves the
    // upper row forwards through memory from the top. The band source of the next
    // pair is prefetched while this pair is computed.
    const auto pairRows = [&](std::int64_t k, RowPointers* rows) {
        int rowCount = 0;
        for (const std::int64_t y : {halfHeight - k, halfHeight + k}) {
            if (y < height && (rowCount == 0 || k > 0)) {
                const std::size_t offset = static_cast<std::size_t>(y) * stride;
                rows[rowCount++] = {src + offset, dst + offset};
            }
        }
        return rowCount;
    };
    double rowTerm = RowTerm(halfHeight, halfHeight);
    RowSpans spans = FindRowSpans(shape.columnDivisor, rowTerm, halfWidth);
    for (std::int64_t k = halfHeight; k >= 0; --k) {
        RowPointers rows[2];
        const int rowCount = pairRows(k, rows);
        double nextRowTerm = 0;
        RowSpans nextSpans{0, 0};
        if (k > 0) {
            nextRowTerm = RowTerm(k - 1, halfHeight);
            nextSpans = FindRowSpans(shape.columnDivisor, nextRowTerm, halfWidth);
            RowPointers nextRows[2];
            const int nextRowCount = pairRows(k - 1, nextRows);
            for (int r = 0; r < nextRowCount; ++r) {
                PrefetchBand(shape, nextSpans, nextRows[r].src);
            }
        }
        FadeRows<Kernels>(shape, rowTerm, spans, rows, rowCount, streaming);
        rowTerm = nextRowTerm;
        spans = nextSpans;
    }
    if (streaming) {
        Kernels::FinishStreaming();
    }
}

}  // namespace oval_fade

#endif
