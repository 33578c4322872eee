// What a code path supplies to the engine: one table of kernels, and the
// types and helpers those kernels share. The engine (fade_engine.cpp) finds
// the spans of each row and walks the picture; every byte it writes goes
// through the kernels of a table.
//
// The kernels of a table:
//   weights(columnDivisor, rowTerm, firstOffset, slice, copies)
//       the stored BandWeight(m) of dx = firstOffset + i, i < slice.count <=
//       kRowWeights, in both orders of the WeightSlice, and its firstFull;
//       every such m lies in [0.75, 1]. It may write the slice's slack, and
//       may copy pieces of the PendingCopies between its groups of weights;
//   blendRows(rows, rowCount, start, run, streaming)
//       moves the three bytes of pixel i of the BandRun, at byte `start` of
//       each of one or two rows, towards 255 by its weight;
//   copy(src, dst, bytes, streaming), fill(dst, bytes, streaming)
//       the kept spans of rows walked in blocks (src != dst, no overlap), and
//       the white spans;
//   finishStreaming()
//       orders the streaming stores before Apply returns.
// `streaming` asks for stores that bypass the caches, for pictures far larger
// than them; it changes no result.
#ifndef OVAL_FADE_FADE_KERNELS_H
#define OVAL_FADE_FADE_KERNELS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oval_geometry.h"

namespace oval_fade {

// Band offsets whose weights are kept at once: the whole band of a row up to
// 8192 pixels wide (at most half of the half width).
constexpr std::int64_t kRowWeights = 2048;
// Vector blends may read up to 33 entries past the last weight.
constexpr std::size_t kWeightSlack = 40;
// Offsets below this square exactly as doubles, so vector kernels may square
// them in double precision and get the value of the 64-bit square.
constexpr std::int64_t kExactSquareOffsets = std::int64_t{1} << 26;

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
    slice.firstFull = slice.count;
    for (std::size_t i = 0; i < slice.count; ++i) {
        StorePackedWeight(weights[i], i, slice);
    }
}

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

// A run of band pixels of a row and their stored weights, none of them full.
// The `spare` pixels after the run may be written too: each is either kept
// (its weight is zero, so blending leaves it its source value) or rewritten
// later, so a vector blend can finish the run with a whole group instead of a
// staged one. The weights array holds at least kWeightSlack entries past the
// run, as far as the blends read.
struct BandRun {
    const std::uint16_t* weights;
    std::size_t pixels;
    std::size_t spare;
};

// At most this many spare pixels are offered.
constexpr std::size_t kSparePixels = 32;

struct RowPointers {
    const std::uint8_t* src;
    std::uint8_t* dst;
};

// A code path: its kernels, as described at the top.
struct FadeKernels {
    void (*weights)(double columnDivisor, double rowTerm, std::int64_t firstOffset, WeightSlice& slice,
                    PendingCopies& copies);
    void (*blendRows)(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run, bool streaming);
    void (*copy)(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool streaming);
    void (*fill)(std::uint8_t* dst, std::size_t bytes, bool streaming);
    void (*finishStreaming)();
};

// Helpers of more than one path.

inline std::size_t PixelBytes(std::int64_t pixels) {
    return 3 * static_cast<std::size_t>(pixels);
}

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

// The blendRows kernel of a path from one, `blendRun(src, dst, run,
// streaming)`, that blends one row.
template <void (*blendRun)(const std::uint8_t*, std::uint8_t*, const BandRun&, bool)>
void BlendRowsOneByOne(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run,
                       bool streaming) {
    for (int r = 0; r < rowCount; ++r) {
        blendRun(rows[r].src + start, rows[r].dst + start, run, streaming);
    }
}

// Band offsets handled per call of a kernel that computes weights as numbers.
constexpr std::int32_t kBandChunk = 256;

// The weights kernel of a path from one, `bandWeights(columnDivisor, rowTerm,
// firstOffset, count, weights)`, that computes up to kBandChunk weights as
// numbers; such a path leaves the copies to the engine.
template <void (*bandWeights)(double, double, std::int64_t, std::int32_t, std::int32_t*)>
void WeightsInChunks(double columnDivisor, double rowTerm, std::int64_t firstOffset, WeightSlice& slice,
                     PendingCopies& /*copies*/) {
    const auto count = static_cast<std::int32_t>(slice.count);
    std::int32_t weights[kRowWeights];
    for (std::int32_t chunk = 0; chunk < count; chunk += kBandChunk) {
        bandWeights(columnDivisor, rowTerm, firstOffset + chunk, std::min(kBandChunk, count - chunk),
                    weights + chunk);
    }
    PackWeightsPlainly(weights, slice);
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

// The copy and fill kernels of a path from its streaming stores of whole
// cache lines: `Lines::CopyLines(src, dst, bytes)` and
// `Lines::FillLines(dst, bytes)` write `bytes`, a multiple of kCacheLine, at a
// `dst` that starts a line. The rest of a span, and every span when no
// streaming is asked for, takes ordinary stores.
template <class Lines>
struct StreamedSpans {
    static void Copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool streaming) {
        if (!streaming) {
            std::memcpy(dst, src, bytes);
            return;
        }
        const LineSplit split = SplitAtLines(dst, bytes);
        std::memcpy(dst, src, split.bodyBegin);
        Lines::CopyLines(src + split.bodyBegin, dst + split.bodyBegin, split.bodyEnd - split.bodyBegin);
        std::memcpy(dst + split.bodyEnd, src + split.bodyEnd, bytes - split.bodyEnd);
    }

    static void Fill(std::uint8_t* dst, std::size_t bytes, bool streaming) {
        if (!streaming) {
            std::memset(dst, 255, bytes);
            return;
        }
        const LineSplit split = SplitAtLines(dst, bytes);
        std::memset(dst, 255, split.bodyBegin);
        Lines::FillLines(dst + split.bodyBegin, split.bodyEnd - split.bodyBegin);
        std::memset(dst + split.bodyEnd, 255, bytes - split.bodyEnd);
    }
};

}  // namespace oval_fade

#endif
