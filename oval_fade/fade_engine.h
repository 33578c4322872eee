// The fast oval fade, shared by every code path. Each row splits into five
// contiguous spans, white | band | kept | band | white, whose limits come from
// the row term alone; the kept span is copied, the white spans are filled,
// and only the band needs weights. A weight depends on |dx| and |dy| only, so
// each one serves a pixel and its mirror pixel in a row and its mirror row:
// pictures that fit the caches go a row pair at a time, larger ones in blocks
// of pairs with streaming stores. Each row is walked from left to right, so
// that every stream of bytes runs forwards and the hardware prefetchers keep
// up with it. Every byte is written through the kernels of one path's table.
#ifndef OVAL_FADE_FADE_ENGINE_H
#define OVAL_FADE_FADE_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "fade_kernels.h"

namespace oval_fade {

// Pictures that touch more bytes than this are written with streaming stores:
// they cannot stay in the caches anyway, and reading each destination line
// before overwriting it would cost a third more memory traffic.
constexpr std::size_t kStreamingBytes = std::size_t{16} << 20;

// How FadeImage walked a picture.
enum class FadeWalk {
    CopiedRows,      // a width or height of 1: copied unchanged
    RowPairs,        // a row pair at a time, through the caches
    StreamedBlocks,  // blocks of row pairs, with streaming stores
};

// The whole effect through one path's kernels; requires width > 0,
// height > 0 and non-null buffers, `src` may equal `dst`. Pictures touching
// more than `streamingBytes` take the streamed walk; the effect always uses
// kStreamingBytes, tests and fuzzers other limits to reach that walk with
// smaller pictures. Returns the walk taken.
FadeWalk FadeImage(const FadeKernels& kernels, std::int32_t width, std::int32_t height, const std::uint8_t* src,
                   std::uint8_t* dst, std::size_t streamingBytes = kStreamingBytes);

// Where the spans of one row end, as offsets |dx| from the centre column:
// |dx| < keptReach is kept, keptReach <= |dx| < whiteFrom is the band, the
// rest turns white. Both lie in [0, halfWidth + 1].
struct RowSpans {
    std::int64_t keptReach;
    std::int64_t whiteFrom;
};

RowSpans FindRowSpans(double columnDivisor, double rowTerm, std::int64_t halfWidth);

// Adds one of at most two spans; a span shorter than a piece is copied at
// once instead of waiting.
void AddPendingCopy(PendingCopies& copies, const ByteCopy& span);
// Copies whatever still waits.
void CopyPending(PendingCopies& copies);

// The sine rises over the band, so full weights only come at its outer end,
// where they are written white with the white span. Should the library sine
// ever make one come earlier, that pixel's blend gave it 254: this writes it
// white. Slice index i, from `from` to `to`, is pixel firstColumn + step * i
// of each row (step is 1 or -1).
void WhitenFullWeights(const WeightSlice& slice, std::size_t from, std::size_t to, std::int64_t firstColumn,
                       std::int64_t step, const RowPointers* rows, int rowCount);

}  // namespace oval_fade

#endif
