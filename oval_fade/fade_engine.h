// The fast oval fade, shared by every code path. Each row splits into five
// contiguous spans, white | band | kept | band | white, whose limits come from
// the row term alone; the kept span is copied, the white spans are filled,
// and only the band needs weights. A weight depends on |dx| and |dy| only, so
// each one serves a pixel and its mirror pixel in a row and its mirror row:
// pictures that fit the caches go a row pair at a time (FadeInPairs), larger
// ones in blocks of pairs (FadeInBlocks). Each row is walked from left to
// right, so that every stream of bytes runs forwards and the hardware
// prefetchers keep up with it.
//
// A code path supplies the per-pixel kernels as static members of `Kernels`:
//   PixelWeightsOf(columnDivisor, rowTerm, firstOffset, slice, copies)
//       the stored BandWeight(m) of dx = firstOffset + i, i < slice.count <=
//       kRowWeights, into the WeightSlice (PixelWeightsInChunks where a path
//       computes plain weights); it may copy pieces of the PendingCopies
//       between its groups of weights;
//   BlendRows(rows, rowCount, start, run, streaming)
//       moves the three bytes of pixel i of the BandRun, at byte `start` of
//       each row, towards 255 by its weight (BlendRowsOneByOne where a path
//       blends a row at a time);
//   Copy(src, dst, bytes, streaming), Fill(dst, bytes, streaming)
//       the kept spans of rows walked in blocks (src != dst), and the white
//       spans;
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
// 8192 pixels wide (at most half of the half width).
constexpr std::int64_t kRowWeights = 2048;
// Vector blends may read up to 33 entries past the last weight.
constexpr std::size_t kWeightSlack = 40;

// A weight as the blends take it, in 16 bits. The blend of a byte only
// depends on floor((255 - p) * w / 65536), which is the same for 65535 as for
// 65534: for q = 255 - p >= 1 both q * 65535 = 65536 q - q and
// q * 65534 = 65536 q - 2q lie between 65536 (q - 1) and 65536 q. So 65535 is
// stored as 65534, and kFullMark, which no other weight becomes, marks the
// full weight 65536. A pixel of full weight turns white whatever its value;
// the engine writes it white instead of blending it.
constexpr std::uint16_t kFullMark = 0xFFFF;

inline std::uint16_t StoredWeight(std::int32_t weight) {
    return static_cast<std::uint16_t>(weight >= kFullWeight - 1 ? weight - 1 : weight);
}

// The stored weights of a run of band offsets, in two orders: `outward` in
// the order of rising |dx| (right of the centre), `inward` in falling order
// (left of the centre). Both arrays have room for kWeightSlack entries past
// `count`; `inward` directly follows the slack of `outward`.
struct WeightSlice {
    std::uint16_t* outward;
    std::uint16_t* inward;
    std::size_t count;
    // No weight before this outward index is full (`count` when none is).
    std::size_t firstFull;
};

// Bytes to copy from `src` to `dst`, which do not overlap.
struct ByteCopy {
    const std::uint8_t* src;
    std::uint8_t* dst;
    std::size_t bytes;
};

// The kept spans of a row pair waiting to be copied, first to last. A weight
// kernel may copy pieces of them between its groups of weights: a copy of
// pictures in the caches waits on the memory and the weights on the
// arithmetic units, so interleaving the two keeps both busy where one after
// the other leaves each idle in turn. The engine copies whatever is left.
// Every waiting span is at least a piece long.
struct PendingCopies {
    ByteCopy spans[2];
    int count;
};

// One piece per group of eight weights: of 128 to 384 bytes the fastest, as
// larger pieces hold the weights up and smaller ones leave more of the copy
// to the end.
constexpr std::size_t kCopyPieceBytes = 192;

// Adds one of at most two spans; a span shorter than a piece is copied at
// once instead of waiting.
inline void AddPendingCopy(PendingCopies& copies, const ByteCopy& span) {
    if (span.bytes < kCopyPieceBytes) {
        if (span.bytes > 0) {
            std::memcpy(span.dst, span.src, span.bytes);
        }
        return;
    }
    copies.spans[copies.count++] = span;
}

// Takes the next kCopyPieceBytes of the first waiting span off `copies`, or,
// once fewer are left, its last kCopyPieceBytes: some of those are copied
// again, which writes the same values. False when nothing waits.
inline bool TakeCopyPiece(PendingCopies& copies, ByteCopy& piece) {
    if (copies.count == 0) {
        return false;
    }
    ByteCopy& first = copies.spans[0];
    const std::size_t step = std::min(first.bytes, kCopyPieceBytes);
    const std::size_t back = kCopyPieceBytes - step;
    piece = {first.src - back, first.dst - back, kCopyPieceBytes};
    first = {first.src + step, first.dst + step, first.bytes - step};
    if (first.bytes == 0) {
        copies.spans[0] = copies.spans[1];
        --copies.count;
    }
    return true;
}

inline void CopyPending(PendingCopies& copies) {
    for (int i = 0; i < copies.count; ++i) {
        std::memcpy(copies.spans[i].dst, copies.spans[i].src, copies.spans[i].bytes);
    }
    copies.count = 0;
}

// Entries of storage a slice of `count` weights takes.
constexpr std::size_t SliceEntries(std::size_t count) {
    return 2 * (count + kWeightSlack);
}

inline WeightSlice SliceAt(std::uint16_t* entries, std::size_t count) {
    return {entries, entries + count + kWeightSlack, count, count};
}

// Weight i of the slice's `count`, in both orders.
inline void StorePackedWeight(std::int32_t weight, std::size_t i, WeightSlice& slice) {
    const std::uint16_t stored = StoredWeight(weight);
    slice.outward[i] = stored;
    slice.inward[slice.count - 1 - i] = stored;
    if (stored == kFullMark && i < slice.firstFull) {
        slice.firstFull = i;
    }
}

inline void PackWeightsPlainly(const std::int32_t* weights, WeightSlice& slice) {
    for (std::size_t i = 0; i < slice.count; ++i) {
        StorePackedWeight(weights[i], i, slice);
    }
}

// PixelWeightsOf from a kernel BandWeights(columnDivisor, rowTerm,
// firstOffset, count, weights) that computes up to kBandChunk weights as
// numbers.
template <typename Kernels>
void PixelWeightsInChunks(double columnDivisor, double rowTerm, std::int64_t firstOffset, WeightSlice& slice,
                          PendingCopies& /*copies*/) {
    const auto count = static_cast<std::int32_t>(slice.count);
    std::int32_t weights[kRowWeights];
    for (std::int32_t chunk = 0; chunk < count; chunk += kBandChunk) {
        Kernels::BandWeights(columnDivisor, rowTerm, firstOffset + chunk, std::min(kBandChunk, count - chunk),
                             weights + chunk);
    }
    slice.firstFull = slice.count;
    PackWeightsPlainly(weights, slice);
}

// The stored weights of one slice through a path's kernel, for tests of the
// weight kernels; count <= kRowWeights.
template <typename Kernels>
void StoredWeightsOf(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                     std::uint16_t* outward, std::uint16_t* inward) {
    std::uint16_t entries[SliceEntries(kRowWeights)];
    WeightSlice slice = SliceAt(entries, static_cast<std::size_t>(count));
    PendingCopies none{};
    Kernels::PixelWeightsOf(columnDivisor, rowTerm, firstOffset, slice, none);
    std::copy(slice.outward, slice.outward + count, outward);
    std::copy(slice.inward, slice.inward + count, inward);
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

// A run of band pixels of a row and their stored weights, none of them full.
// The `spare` pixels after the run may be written too: each is either kept
// (its weight is zero, so blending leaves it its source value) or rewritten
// later, so a vector blend can finish the run with a whole group instead of a
// staged one.
struct BandRun {
    const std::uint16_t* weights;
    std::size_t pixels;
    std::size_t spare;
};

// At most this many spare pixels are offered; the weights past a slice are
// zero up to kWeightSlack, as far as the blends read.
constexpr std::size_t kSparePixels = 32;

inline std::uint8_t BlendByte(std::uint8_t p, std::uint16_t weight) {
    return static_cast<std::uint8_t>(p + (((255 - p) * weight) >> 16));
}

inline void BlendPixels(const std::uint8_t* src, std::uint8_t* dst, const std::uint16_t* weights, std::size_t from,
                        std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        for (std::size_t c = 3 * i; c < 3 * i + 3; ++c) {
            dst[c] = BlendByte(src[c], weights[i]);
        }
    }
}

struct RowPointers {
    const std::uint8_t* src;
    std::uint8_t* dst;
};

// BlendRows through a kernel BlendRun(src, dst, run, streaming) of one row.
template <typename Kernels>
void BlendRowsOneByOne(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run,
                       bool streaming) {
    for (int r = 0; r < rowCount; ++r) {
        Kernels::BlendRun(rows[r].src + start, rows[r].dst + start, run, streaming);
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

// What the row term makes of the rows that share it.
struct RowPlan {
    double rowTerm;
    RowSpans spans;
    // The first offset of the outermost slice of band weights: keptReach when
    // one slice holds the whole band.
    std::int64_t outerFirst;
    // Offsets from here on turn white: whiteFrom, or less where the outermost
    // weights of the band are full.
    std::int64_t blendEnd;
};

// Band offsets in the outermost slice of weights of a row.
inline std::size_t OuterSliceCount(const RowSpans& spans) {
    return static_cast<std::size_t>(std::min(kRowWeights, spans.whiteFrom - spans.keptReach));
}

// The weights of band offsets from `first` on into `slice`.
template <typename Kernels>
void ComputeWeights(const ImageShape& shape, double rowTerm, std::int64_t first, WeightSlice& slice,
                    PendingCopies& copies) {
    Kernels::PixelWeightsOf(shape.columnDivisor, rowTerm, first, slice, copies);
    // Zero weights past the slice make its spare pixels blend to themselves.
    // A kernel may have written its slack: the two arrays' slacks are all it
    // may write beside the weights and the pieces of `copies`.
    for (std::uint16_t* entries : {slice.outward, slice.inward}) {
        std::fill(entries + slice.count, entries + slice.count + kWeightSlack, std::uint16_t{0});
    }
}

template <typename Kernels>
void ComputeWeights(const ImageShape& shape, double rowTerm, std::int64_t first, WeightSlice& slice) {
    PendingCopies none{};
    ComputeWeights<Kernels>(shape, rowTerm, first, slice, none);
}

// The outward index from which every weight of the slice is full.
inline std::size_t FullSuffixStart(const WeightSlice& slice) {
    std::size_t i = slice.count;
    while (i > slice.firstFull && slice.outward[i - 1] == kFullMark) {
        --i;
    }
    return i;
}

// Computes the outermost slice of weights of rows with this term and spans
// into `entries` (SliceEntries(OuterSliceCount(spans)) of them), perhaps
// copying some of `copies` meanwhile.
template <typename Kernels>
RowPlan PlanRows(const ImageShape& shape, double rowTerm, const RowSpans& spans, std::uint16_t* entries,
                 WeightSlice& slice, PendingCopies& copies) {
    const std::int64_t first = spans.whiteFrom - static_cast<std::int64_t>(OuterSliceCount(spans));
    slice = SliceAt(entries, OuterSliceCount(spans));
    if (slice.count > 0) {
        ComputeWeights<Kernels>(shape, rowTerm, first, slice, copies);
    }
    return {rowTerm, spans, first, first + static_cast<std::int64_t>(FullSuffixStart(slice))};
}

template <typename Kernels>
RowPlan PlanRows(const ImageShape& shape, double rowTerm, const RowSpans& spans, std::uint16_t* entries,
                 WeightSlice& slice) {
    PendingCopies none{};
    return PlanRows<Kernels>(shape, rowTerm, spans, entries, slice, none);
}

// The sine rises over the band, so full weights only come at its outer end,
// where they are written white with the white span. Should the library
// sine ever make one come earlier, that pixel's blend gave it 254: this writes
// it white. `column(i)` is the pixel of slice index i.
template <typename Column>
void WhitenFullWeights(const WeightSlice& slice, std::size_t from, std::size_t to, Column column,
                       const RowPointers* rows, int rowCount) {
    for (std::size_t i = std::max(from, slice.firstFull); i < to; ++i) {
        if (slice.outward[i] == kFullMark) {
            for (int r = 0; r < rowCount; ++r) {
                std::memset(rows[r].dst + PixelBytes(column(i)), 255, 3);
            }
        }
    }
}

// Pixels of a row after its pixel `last` that a blend may rewrite, at most
// kSparePixels.
inline std::size_t SparePixelsAfter(const ImageShape& shape, std::int64_t last) {
    return static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kSparePixels), shape.width - 1 - last));
}

// The band left of the centre, dx from -(blendEnd - 1) to -keptReach, in
// slices from the outside in: the plan's own, then any further in, computed
// afresh into the storage of `slice`.
template <typename Kernels>
void BlendLeftBand(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowPointers* rows,
                   int rowCount, bool streaming) {
    const std::int64_t hw = shape.halfWidth;
    const std::int64_t keptReach = plan.spans.keptReach;
    for (std::int64_t first = plan.outerFirst, end = plan.blendEnd; end > keptReach;
         end = first, first = std::max(keptReach, first - kRowWeights)) {
        if (first != plan.outerFirst) {
            slice = SliceAt(slice.outward, static_cast<std::size_t>(end - first));
            ComputeWeights<Kernels>(shape, plan.rowTerm, first, slice);
        }
        const auto pixels = static_cast<std::size_t>(end - first);
        // Whatever follows the run in the row (the next slice, the kept span,
        // the right band or white) is kept or written later.
        const BandRun run{slice.inward + (slice.count - pixels), pixels, SparePixelsAfter(shape, hw - first)};
        Kernels::BlendRows(rows, rowCount, PixelBytes(hw - end + 1), run, streaming);
        const auto column = [hw, first](std::size_t i) { return hw - first - static_cast<std::int64_t>(i); };
        WhitenFullWeights(slice, 0, pixels, column, rows, rowCount);
    }
}

// The band right of the centre, dx from keptReach to blendEnd - 1 but never
// the centre column (which belongs to the left) nor past the right edge.
// `slice` holds the whole band's weights when the plan's slice is the whole
// band; otherwise each slice is computed afresh.
template <typename Kernels>
void BlendRightBand(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowPointers* rows,
                    int rowCount, bool streaming) {
    const std::int64_t hw = shape.halfWidth;
    const bool haveWeights = plan.outerFirst == plan.spans.keptReach;
    for (std::int64_t first = plan.spans.keptReach; first < plan.blendEnd; first += kRowWeights) {
        const std::int64_t end = std::min(plan.spans.whiteFrom, first + kRowWeights);
        if (!haveWeights) {
            slice = SliceAt(slice.outward, static_cast<std::size_t>(end - first));
            ComputeWeights<Kernels>(shape, plan.rowTerm, first, slice);
        }
        const std::int64_t from = std::max<std::int64_t>(first, 1);
        const std::int64_t to = std::min({end, plan.blendEnd, shape.rightReach + 1});
        if (from >= to) {
            continue;
        }
        const auto skip = static_cast<std::size_t>(from - first);
        const auto pixels = static_cast<std::size_t>(to - from);
        // Past `to` lie the next slice or white, both written later; or the
        // end of the row, where nothing is spare.
        const BandRun run{slice.outward + skip, pixels, SparePixelsAfter(shape, hw + to - 1)};
        Kernels::BlendRows(rows, rowCount, PixelBytes(hw + from), run, streaming);
        const auto column = [hw, first](std::size_t i) { return hw + first + static_cast<std::int64_t>(i); };
        WhitenFullWeights(slice, skip, skip + pixels, column, rows, rowCount);
    }
}

// The white and band pixels left of the kept span of one or two rows of a
// plan. `slice` holds the plan's weights, and may be overwritten.
template <typename Kernels>
void FadeLeftOfKept(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowPointers* rows,
                    int rowCount, bool streaming) {
    for (int r = 0; r < rowCount; ++r) {
        Kernels::Fill(rows[r].dst, PixelBytes(shape.halfWidth + 1 - plan.blendEnd), streaming);
    }
    BlendLeftBand<Kernels>(shape, plan, slice, rows, rowCount, streaming);
}

// The band and white pixels right of the kept span.
template <typename Kernels>
void FadeRightOfKept(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowPointers* rows,
                     int rowCount, bool streaming) {
    BlendRightBand<Kernels>(shape, plan, slice, rows, rowCount, streaming);
    if (plan.blendEnd <= shape.rightReach) {
        for (int r = 0; r < rowCount; ++r) {
            Kernels::Fill(rows[r].dst + PixelBytes(shape.halfWidth + plan.blendEnd),
                          PixelBytes(shape.rightReach + 1 - plan.blendEnd), streaming);
        }
    }
}

// The bytes of a plan's rows that are kept: `bytes` of them from `offset`.
struct KeptBytes {
    std::size_t offset;
    std::size_t bytes;
};

inline KeptBytes KeptBytesOf(const ImageShape& shape, const RowPlan& plan) {
    const std::int64_t keptReach = plan.spans.keptReach;
    if (keptReach == 0) {
        return {0, 0};
    }
    const std::int64_t first = shape.halfWidth - keptReach + 1;
    const std::int64_t last = shape.halfWidth + std::min(keptReach - 1, shape.rightReach);
    return {PixelBytes(first), PixelBytes(last - first + 1)};
}

// One or two rows of a plan, each from left to right: white, band, kept,
// band, white. `slice` holds the plan's weights, and may be overwritten.
template <typename Kernels>
void FadeRows(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowPointers* rows,
              int rowCount, bool streaming) {
    FadeLeftOfKept<Kernels>(shape, plan, slice, rows, rowCount, streaming);
    const KeptBytes kept = KeptBytesOf(shape, plan);
    if (kept.bytes > 0 && rows[0].src != rows[0].dst) {
        for (int r = 0; r < rowCount; ++r) {
            Kernels::Copy(rows[r].src + kept.offset, rows[r].dst + kept.offset, kept.bytes, streaming);
        }
    }
    FadeRightOfKept<Kernels>(shape, plan, slice, rows, rowCount, streaming);
}

// The kept spans of one or two rows of a plan, waiting to be copied; none
// in place.
inline PendingCopies KeptSpansToCopy(const ImageShape& shape, const RowPlan& plan, const RowPointers* rows,
                                     int rowCount) {
    PendingCopies copies{};
    const KeptBytes kept = KeptBytesOf(shape, plan);
    if (kept.bytes > 0 && rows[0].src != rows[0].dst) {
        for (int r = 0; r < rowCount; ++r) {
            AddPendingCopy(copies, {rows[r].src + kept.offset, rows[r].dst + kept.offset, kept.bytes});
        }
    }
    return copies;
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

// The rows of a picture: row pair k is rows halfHeight - k and halfHeight +
// k, which share the row term of dy = k.
struct PictureRows {
    const std::uint8_t* src;
    std::uint8_t* dst;
    std::size_t stride;
    std::int64_t height;
    std::int64_t halfHeight;

    RowPointers Row(std::int64_t y) const {
        const std::size_t offset = static_cast<std::size_t>(y) * stride;
        return {src + offset, dst + offset};
    }
    // Whether pair k has a row below the centre row of its own.
    bool HasLowerRow(std::int64_t k) const { return k > 0 && halfHeight + k < height; }
};

// Pictures that fit the caches: a pair at a time, both rows of it blended
// with the same weights in one pass, from the centre rows' pair outwards
// in reverse, so that the upper row moves forwards from the top. While the
// next pair's weights are computed, into the other of two weight stores,
// the kept spans of this pair are copied; the band source of the next pair
// is prefetched before that.
template <typename Kernels>
void FadeInPairs(const ImageShape& shape, const PictureRows& picture) {
    std::uint16_t entries[2][SliceEntries(kRowWeights)];
    const std::int64_t hh = picture.halfHeight;
    const double firstRowTerm = RowTerm(hh, hh);
    const RowSpans firstSpans = FindRowSpans(shape.columnDivisor, firstRowTerm, shape.halfWidth);
    WeightSlice slice{};
    RowPlan plan = PlanRows<Kernels>(shape, firstRowTerm, firstSpans, entries[hh % 2], slice);
    for (std::int64_t k = hh; k >= 0; --k) {
        RowPointers rows[2] = {picture.Row(hh - k), {}};
        const int rowCount = picture.HasLowerRow(k) ? 2 : 1;
        if (rowCount == 2) {
            rows[1] = picture.Row(hh + k);
        }
        FadeLeftOfKept<Kernels>(shape, plan, slice, rows, rowCount, false);
        PendingCopies keptCopies = KeptSpansToCopy(shape, plan, rows, rowCount);
        WeightSlice nextSlice{};
        RowPlan nextPlan{};
        if (k > 0) {
            const double nextRowTerm = RowTerm(k - 1, hh);
            const RowSpans nextSpans = FindRowSpans(shape.columnDivisor, nextRowTerm, shape.halfWidth);
            PrefetchBand(shape, nextSpans, picture.Row(hh - k + 1).src);
            if (picture.HasLowerRow(k - 1)) {
                PrefetchBand(shape, nextSpans, picture.Row(hh + k - 1).src);
            }
            nextPlan = PlanRows<Kernels>(shape, nextRowTerm, nextSpans, entries[(k - 1) % 2], nextSlice, keptCopies);
        }
        CopyPending(keptCopies);
        FadeRightOfKept<Kernels>(shape, plan, slice, rows, rowCount, false);
        plan = nextPlan;
        slice = nextSlice;
    }
}

// Storage of the weights of a block of pairs, about 32 KB of stack; and the
// most pairs a block takes.
constexpr std::size_t kBlockEntries = 16384;
constexpr int kBlockPairs = 64;
static_assert(kBlockEntries >= 2 * (static_cast<std::size_t>(kRowWeights) + kWeightSlack),
              "a block holds at least one pair");

// Pictures far larger than the caches, with streaming stores: in blocks of
// pairs whose weights fit kBlockEntries. The upper rows of a block are faded
// in memory order, keeping their weights, and then the lower rows, also in
// memory order, with the same weights. Each block thus streams through two
// runs of whole rows, which the memory serves about as fast as one, where
// going pair by pair would interleave a row of each half.
template <typename Kernels>
void FadeInBlocks(const ImageShape& shape, const PictureRows& picture) {
    std::uint16_t entries[kBlockEntries];
    RowPlan plans[kBlockPairs];
    WeightSlice slices[kBlockPairs];
    std::size_t firstEntry[kBlockPairs];
    const std::int64_t hh = picture.halfHeight;
    for (std::int64_t k = hh; k >= 0;) {
        int pairs = 0;
        std::size_t used = 0;
        for (; pairs < kBlockPairs && k - pairs >= 0; ++pairs) {
            const double rowTerm = RowTerm(k - pairs, hh);
            const RowSpans spans = FindRowSpans(shape.columnDivisor, rowTerm, shape.halfWidth);
            const std::size_t need = SliceEntries(OuterSliceCount(spans));
            if (used + need > kBlockEntries) {
                break;
            }
            plans[pairs] = {rowTerm, spans, 0, 0};
            firstEntry[pairs] = used;
            used += need;
        }
        for (int j = 0; j < pairs; ++j) {
            plans[j] = PlanRows<Kernels>(shape, plans[j].rowTerm, plans[j].spans, entries + firstEntry[j], slices[j]);
            const RowPointers row = picture.Row(hh - (k - j));
            FadeRows<Kernels>(shape, plans[j], slices[j], &row, 1, true);
        }
        for (int j = pairs - 1; j >= 0; --j) {
            if (!picture.HasLowerRow(k - j)) {
                continue;
            }
            if (plans[j].outerFirst != plans[j].spans.keptReach) {
                // Its band took several slices, so the upper row overwrote the plan's.
                plans[j] = PlanRows<Kernels>(shape, plans[j].rowTerm, plans[j].spans, entries + firstEntry[j],
                                             slices[j]);
            }
            const RowPointers row = picture.Row(hh + (k - j));
            FadeRows<Kernels>(shape, plans[j], slices[j], &row, 1, true);
        }
        k -= pairs;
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
    const ImageShape shape{width, halfWidth, width - 1 - halfWidth, ColumnDivisor(halfWidth)};
    const PictureRows picture{src, dst, stride, height, height / 2};
    if (static_cast<std::size_t>(height - 1) * stride + PixelBytes(width) > kStreamingBytes) {
        FadeInBlocks<Kernels>(shape, picture);
        Kernels::FinishStreaming();
    } else {
        FadeInPairs<Kernels>(shape, picture);
    }
}

}  // namespace oval_fade

#endif
