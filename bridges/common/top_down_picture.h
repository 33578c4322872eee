// Runs a filter on a picture held the way most programs hold one: top row
// first, three bytes a pixel in red, green, blue (or blue, green, red) order,
// rows any number of bytes apart. The filter itself takes the rows of a
// 24-bit bitmap, bottom row first, blue first, RowStride(width) apart; this
// is the one place every bridge turns one into the other.
#ifndef BRIDGES_TOP_DOWN_PICTURE_H
#define BRIDGES_TOP_DOWN_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "filter_sdk/filter.h"

namespace filter_bridges {

enum class ChannelOrder { Rgb, Bgr };

// Three bytes a pixel, top row first, row y starting at `rows + y * stride`;
// `stride` is at least 3 * width.
struct TopDownPixels {
    std::uint8_t* rows;
    std::size_t stride;
};

struct ConstTopDownPixels {
    const std::uint8_t* rows;
    std::size_t stride;
};

// Writes `target` with what `filter` makes of `source`, both width x height
// pixels in `order`. `target` may be `source` itself or overlap it in any way:
// every byte of `source` is read before the first byte of `target` changes.
// Bytes of `target` beyond each row's 3 * width are left as they were. Throws
// std::bad_alloc when a working buffer cannot be had (only where `target`
// cannot serve as one: rows not RowStride(width) apart, or overlapping
// `source` without being it).
void ApplyTopDown(const Filter& filter, std::int32_t width, std::int32_t height, ConstTopDownPixels source,
                  TopDownPixels target, ChannelOrder order);

// Where a pixel of `bytes` bytes keeps its red, green and blue; its other
// bytes (alpha, or padding) are not the filter's.
struct PixelLayout {
    std::size_t bytes;
    std::size_t red;
    std::size_t green;
    std::size_t blue;
};

// ApplyTopDown for pixels of any layout, three bytes or more: the filter gets
// their red, green and blue, and `target`'s other bytes are `source`'s.
// `target` is `source` or apart from it (std::invalid_argument otherwise).
// Throws std::bad_alloc when the working buffer cannot be had.
void ApplyTopDown(const Filter& filter, std::int32_t width, std::int32_t height, ConstTopDownPixels source,
                  TopDownPixels target, PixelLayout layout);

}  // namespace filter_bridges

#endif
