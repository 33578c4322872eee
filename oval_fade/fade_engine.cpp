// The walk of the fast path over a table of kernels: the spans of each row,
// the slices of band weights, the plans of rows that share a row term, the
// copy of the kept spans, and the two walks.
#include "fade_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "filter_sdk/filter.h"

// The streamed walk takes every helper of this file inline: its rows are
// written one at a time, each with a handful of kernel calls, and the calls
// between the helpers cost it a few percent of its time.
#if defined(__GNUC__) || defined(__clang__)
#define OVAL_FADE_FLATTEN __attribute__((flatten))
#else
#define OVAL_FADE_FLATTEN
#endif

namespace oval_fade {
namespace {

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

struct ImageShape {
    std::int32_t width;
    std::int64_t halfWidth;
    std::int64_t rightReach;  // the largest dx right of the centre
    double columnDivisor;
};

// Asks for the source bytes [from, to) of a row ahead of their use. The band's
// pieces are short and scattered, so no hardware prefetcher sees them coming,
// while the copy and fill of the row give the memory time to deliver them.
void PrefetchBytes(const std::uint8_t* row, std::size_t from, std::size_t to) {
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

void PrefetchBand(const ImageShape& shape, const RowSpans& spans, const std::uint8_t* src) {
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
std::size_t OuterSliceCount(const RowSpans& spans) {
    return static_cast<std::size_t>(std::min(kRowWeights, spans.whiteFrom - spans.keptReach));
}

// The weights of band offsets from `first` on into `slice`.
void ComputeWeights(const FadeKernels& kernels, const ImageShape& shape, double rowTerm, std::int64_t first,
                    WeightSlice& slice, PendingCopies& copies) {
    kernels.weights(shape.columnDivisor, rowTerm, first, slice, copies);
    // Zero weights past the slice make its spare pixels blend to themselves.
    // A kernel may have written its slack: the two arrays' slacks are all it
    // may write beside the weights and the pieces of `copies`.
    for (std::uint16_t* entries : {slice.outward, slice.inward}) {
        std::fill(entries + slice.count, entries + slice.count + kWeightSlack, std::uint16_t{0});
    }
}

void ComputeWeights(const FadeKernels& kernels, const ImageShape& shape, double rowTerm, std::int64_t first,
                    WeightSlice& slice) {
    PendingCopies none{};
    ComputeWeights(kernels, shape, rowTerm, first, slice, none);
}

// The outward index from which every weight of the slice is full.
std::size_t FullSuffixStart(const WeightSlice& slice) {
    std::size_t i = slice.count;
    while (i > slice.firstFull && slice.outward[i - 1] == kFullMark) {
        --i;
    }
    return i;
}

// Computes the outermost slice of weights of rows with this term and spans
// into `entries` (SliceEntries(OuterSliceCount(spans)) of them), perhaps
// copying some of `copies` meanwhile.
RowPlan PlanRows(const FadeKernels& kernels, const ImageShape& shape, double rowTerm, const RowSpans& spans,
                 std::uint16_t* entries, WeightSlice& slice, PendingCopies& copies) {
    const std::int64_t first = spans.whiteFrom - static_cast<std::int64_t>(OuterSliceCount(spans));
    slice = SliceAt(entries, OuterSliceCount(spans));
    if (slice.count > 0) {
        ComputeWeights(kernels, shape, rowTerm, first, slice, copies);
    }
    return {rowTerm, spans, first, first + static_cast<std::int64_t>(FullSuffixStart(slice))};
}

RowPlan PlanRows(const FadeKernels& kernels, const ImageShape& shape, double rowTerm, const RowSpans& spans,
                 std::uint16_t* entries, WeightSlice& slice) {
    PendingCopies none{};
    return PlanRows(kernels, shape, rowTerm, spans, entries, slice, none);
}

// Pixels of a row after its pixel `last` that a blend may rewrite, at most
// kSparePixels.
std::size_t SparePixelsAfter(const ImageShape& shape, std::int64_t last) {
    return static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kSparePixels), shape.width - 1 - last));
}

// The rows of a walk, each written through `kernels`, with streaming stores
// or without.
struct RowWriter {
    const FadeKernels& kernels;
    const RowPointers* rows;
    int rowCount;
    bool streaming;
};

// The band left of the centre, dx from -(blendEnd - 1) to -keptReach, in
// slices from the outside in: the plan's own, then any further in, computed
// afresh into the storage of `slice`.
void BlendLeftBand(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowWriter& out) {
    const std::int64_t hw = shape.halfWidth;
    const std::int64_t keptReach = plan.spans.keptReach;
    for (std::int64_t first = plan.outerFirst, end = plan.blendEnd; end > keptReach;
         end = first, first = std::max(keptReach, first - kRowWeights)) {
        if (first != plan.outerFirst) {
            slice = SliceAt(slice.outward, static_cast<std::size_t>(end - first));
            ComputeWeights(out.kernels, shape, plan.rowTerm, first, slice);
        }
        const auto pixels = static_cast<std::size_t>(end - first);
        // Whatever follows the run in the row (the next slice, the kept span,
        // the right band or white) is kept or written later.
        const BandRun run{slice.inward + (slice.count - pixels), pixels, SparePixelsAfter(shape, hw - first)};
        out.kernels.blendRows(out.rows, out.rowCount, PixelBytes(hw - end + 1), run, out.streaming);
        WhitenFullWeights(slice, 0, pixels, hw - first, -1, out.rows, out.rowCount);
    }
}

// The band right of the centre, dx from keptReach to blendEnd - 1 but never
// the centre column (which belongs to the left) nor past the right edge.
// `slice` holds the whole band's weights when the plan's slice is the whole
// band; otherwise each slice is computed afresh.
void BlendRightBand(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowWriter& out) {
    const std::int64_t hw = shape.halfWidth;
    const bool haveWeights = plan.outerFirst == plan.spans.keptReach;
    for (std::int64_t first = plan.spans.keptReach; first < plan.blendEnd; first += kRowWeights) {
        const std::int64_t end = std::min(plan.spans.whiteFrom, first + kRowWeights);
        if (!haveWeights) {
            slice = SliceAt(slice.outward, static_cast<std::size_t>(end - first));
            ComputeWeights(out.kernels, shape, plan.rowTerm, first, slice);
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
        out.kernels.blendRows(out.rows, out.rowCount, PixelBytes(hw + from), run, out.streaming);
        WhitenFullWeights(slice, skip, skip + pixels, hw + first, 1, out.rows, out.rowCount);
    }
}

// The white and band pixels left of the kept span of one or two rows of a
// plan. `slice` holds the plan's weights, and may be overwritten.
void FadeLeftOfKept(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowWriter& out) {
    for (int r = 0; r < out.rowCount; ++r) {
        out.kernels.fill(out.rows[r].dst, PixelBytes(shape.halfWidth + 1 - plan.blendEnd), out.streaming);
    }
    BlendLeftBand(shape, plan, slice, out);
}

// The band and white pixels right of the kept span.
void FadeRightOfKept(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowWriter& out) {
    BlendRightBand(shape, plan, slice, out);
    if (plan.blendEnd <= shape.rightReach) {
        for (int r = 0; r < out.rowCount; ++r) {
            out.kernels.fill(out.rows[r].dst + PixelBytes(shape.halfWidth + plan.blendEnd),
                             PixelBytes(shape.rightReach + 1 - plan.blendEnd), out.streaming);
        }
    }
}

// The bytes of a plan's rows that are kept: `bytes` of them from `offset`.
struct KeptBytes {
    std::size_t offset;
    std::size_t bytes;
};

KeptBytes KeptBytesOf(const ImageShape& shape, const RowPlan& plan) {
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
void FadeRows(const ImageShape& shape, const RowPlan& plan, WeightSlice& slice, const RowWriter& out) {
    FadeLeftOfKept(shape, plan, slice, out);
    const KeptBytes kept = KeptBytesOf(shape, plan);
    if (kept.bytes > 0 && out.rows[0].src != out.rows[0].dst) {
        for (int r = 0; r < out.rowCount; ++r) {
            out.kernels.copy(out.rows[r].src + kept.offset, out.rows[r].dst + kept.offset, kept.bytes,
                             out.streaming);
        }
    }
    FadeRightOfKept(shape, plan, slice, out);
}

// The kept spans of one or two rows of a plan, waiting to be copied; none
// in place.
PendingCopies KeptSpansToCopy(const ImageShape& shape, const RowPlan& plan, const RowPointers* rows,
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
// be 0/0: such an image is copied unchanged, row by row.
void CopyRows(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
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
void FadeInPairs(const FadeKernels& kernels, const ImageShape& shape, const PictureRows& picture) {
    std::uint16_t entries[2][SliceEntries(kRowWeights)];
    const std::int64_t hh = picture.halfHeight;
    const double firstRowTerm = RowTerm(hh, hh);
    const RowSpans firstSpans = FindRowSpans(shape.columnDivisor, firstRowTerm, shape.halfWidth);
    WeightSlice slice{};
    RowPlan plan = PlanRows(kernels, shape, firstRowTerm, firstSpans, entries[hh % 2], slice);
    for (std::int64_t k = hh; k >= 0; --k) {
        RowPointers rows[2] = {picture.Row(hh - k), {}};
        const int rowCount = picture.HasLowerRow(k) ? 2 : 1;
        if (rowCount == 2) {
            rows[1] = picture.Row(hh + k);
        }
        const RowWriter out{kernels, rows, rowCount, false};
        FadeLeftOfKept(shape, plan, slice, out);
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
            nextPlan =
                PlanRows(kernels, shape, nextRowTerm, nextSpans, entries[(k - 1) % 2], nextSlice, keptCopies);
        }
        CopyPending(keptCopies);
        FadeRightOfKept(shape, plan, slice, out);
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
OVAL_FADE_FLATTEN void FadeInBlocks(const FadeKernels& kernels, const ImageShape& shape, const PictureRows& picture) {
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
            plans[j] = PlanRows(kernels, shape, plans[j].rowTerm, plans[j].spans, entries + firstEntry[j], slices[j]);
            const RowPointers row = picture.Row(hh - (k - j));
            FadeRows(shape, plans[j], slices[j], {kernels, &row, 1, true});
        }
        for (int j = pairs - 1; j >= 0; --j) {
            if (!picture.HasLowerRow(k - j)) {
                continue;
            }
            if (plans[j].outerFirst != plans[j].spans.keptReach) {
                // Its band took several slices, so the upper row overwrote the plan's.
                plans[j] =
                    PlanRows(kernels, shape, plans[j].rowTerm, plans[j].spans, entries + firstEntry[j], slices[j]);
            }
            const RowPointers row = picture.Row(hh + (k - j));
            FadeRows(shape, plans[j], slices[j], {kernels, &row, 1, true});
        }
        k -= pairs;
    }
}

}  // namespace

RowSpans FindRowSpans(double columnDivisor, double rowTerm, std::int64_t halfWidth) {
    const std::int64_t limit = halfWidth + 1;
    const auto atLeastKeptLimit = [](double m) { return !(m < kKeptLimit); };
    const auto beyondWhiteLimit = [](double m) { return m > kWhiteLimit; };
    const std::int64_t keptReach = FirstOffsetPast(kKeptLimit, atLeastKeptLimit, columnDivisor, rowTerm, limit);
    const std::int64_t whiteFrom = FirstOffsetPast(kWhiteLimit, beyondWhiteLimit, columnDivisor, rowTerm, limit);
    return {keptReach, std::max(keptReach, whiteFrom)};
}

void AddPendingCopy(PendingCopies& copies, const ByteCopy& span) {
    if (span.bytes < kCopyPieceBytes) {
        if (span.bytes > 0) {
            std::memcpy(span.dst, span.src, span.bytes);
        }
        return;
    }
    copies.spans[copies.count++] = span;
}

void CopyPending(PendingCopies& copies) {
    for (int i = 0; i < copies.count; ++i) {
        std::memcpy(copies.spans[i].dst, copies.spans[i].src, copies.spans[i].bytes);
    }
    copies.count = 0;
}

void WhitenFullWeights(const WeightSlice& slice, std::size_t from, std::size_t to, std::int64_t firstColumn,
                       std::int64_t step, const RowPointers* rows, int rowCount) {
    for (std::size_t i = std::max(from, slice.firstFull); i < to; ++i) {
        if (slice.outward[i] == kFullMark) {
            const std::int64_t column = firstColumn + step * static_cast<std::int64_t>(i);
            for (int r = 0; r < rowCount; ++r) {
                std::memset(rows[r].dst + PixelBytes(column), 255, 3);
            }
        }
    }
}

FadeWalk FadeImage(const FadeKernels& kernels, std::int32_t width, std::int32_t height, const std::uint8_t* src,
                   std::uint8_t* dst, std::size_t streamingBytes) {
    if (width == 1 || height == 1) {
        CopyRows(width, height, src, dst);
        return FadeWalk::CopiedRows;
    }
    const std::size_t stride = RowStride(width);
    const std::int64_t halfWidth = width / 2;
    const ImageShape shape{width, halfWidth, width - 1 - halfWidth, ColumnDivisor(halfWidth)};
    const PictureRows picture{src, dst, stride, height, height / 2};
    if (static_cast<std::size_t>(height - 1) * stride + PixelBytes(width) > streamingBytes) {
        FadeInBlocks(kernels, shape, picture);
        kernels.finishStreaming();
        return FadeWalk::StreamedBlocks;
    }
    FadeInPairs(kernels, shape, picture);
    return FadeWalk::RowPairs;
}

}  // namespace oval_fade
