#include "top_down_picture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace filter_bridges {
namespace {

// One row of `width` pixels from `from` to `to`, red and blue exchanged when
// `exchangeRedAndBlue`; the two rows do not overlap.
void CopyRow(std::uint8_t* to, const std::uint8_t* from, std::size_t width, bool exchangeRedAndBlue) {
    if (!exchangeRedAndBlue) {
        std::memcpy(to, from, 3 * width);
        return;
    }
    for (std::size_t x = 0; x < width; ++x, to += 3, from += 3) {
        const std::uint8_t first = from[0];
        const std::uint8_t second = from[1];
        const std::uint8_t third = from[2];
        to[0] = third;
        to[1] = second;
        to[2] = first;
    }
}

// Rows `a` and `b` (distinct, `width` pixels) trade places, each converted
// on the way, in slices that fit on the stack.
void ExchangeRows(std::uint8_t* a, std::uint8_t* b, std::size_t width, bool exchangeRedAndBlue) {
    constexpr std::size_t kSlicePixels = 1024;
    std::array<std::uint8_t, 3 * kSlicePixels> held;
    for (std::size_t done = 0; done < width; done += kSlicePixels) {
        const std::size_t pixels = std::min(kSlicePixels, width - done);
        std::uint8_t* sliceA = a + 3 * done;
        std::uint8_t* sliceB = b + 3 * done;
        std::memcpy(held.data(), sliceA, 3 * pixels);
        CopyRow(sliceA, sliceB, pixels, exchangeRedAndBlue);
        CopyRow(sliceB, held.data(), pixels, exchangeRedAndBlue);
    }
}

// A row's red and blue exchanged where it stands.
void ConvertRowInPlace(std::uint8_t* row, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, row += 3) {
        std::swap(row[0], row[2]);
    }
}

// Turns the rows at `rows` (`stride` apart) upside down, converting each
// pixel; the same step takes a top-down picture to the filter's rows and
// back.
void FlipInPlace(std::uint8_t* rows, std::size_t stride, std::size_t width, std::size_t height,
                 bool exchangeRedAndBlue) {
    for (std::size_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        ExchangeRows(rows + top * stride, rows + bottom * stride, width, exchangeRedAndBlue);
    }
    if (height % 2 == 1 && exchangeRedAndBlue) {
        ConvertRowInPlace(rows + (height / 2) * stride, width);
    }
}

// Copies `height` rows into `to` upside down, converting each pixel.
void FlipInto(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from, std::size_t fromStride,
              std::size_t width, std::size_t height, bool exchangeRedAndBlue) {
    for (std::size_t y = 0; y < height; ++y) {
        CopyRow(to + (height - 1 - y) * toStride, from + y * fromStride, width, exchangeRedAndBlue);
    }
}

bool Overlap(ConstTopDownPixels source, TopDownPixels target, std::size_t width, std::size_t height) {
    const std::uintptr_t sourceBegin = reinterpret_cast<std::uintptr_t>(source.rows);
    const std::uintptr_t targetBegin = reinterpret_cast<std::uintptr_t>(target.rows);
    const std::uintptr_t sourceEnd = sourceBegin + (height - 1) * source.stride + 3 * width;
    const std::uintptr_t targetEnd = targetBegin + (height - 1) * target.stride + 3 * width;
    return sourceBegin < targetEnd && targetBegin < sourceEnd;
}

}  // namespace

void ApplyTopDown(const Filter& filter, std::int32_t width, std::int32_t height, ConstTopDownPixels source,
                  TopDownPixels target, ChannelOrder order) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t columns = static_cast<std::size_t>(width);
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t stride = RowStride(width);
    // The filter's rows are blue first; a picture held red first is
    // converted on the way in and out.
    const bool exchangeRedAndBlue = order == ChannelOrder::Rgb;
    const bool sameRows = source.rows == target.rows && source.stride == target.stride;

    if (target.stride == stride && (sameRows || !Overlap(source, target, columns, rows))) {
        // The target's rows are laid out as the filter's: it is the working
        // buffer, and no copy of the picture is made.
        if (sameRows) {
            FlipInPlace(target.rows, stride, columns, rows, exchangeRedAndBlue);
        } else {
            FlipInto(target.rows, stride, source.rows, source.stride, columns, rows, exchangeRedAndBlue);
        }
        filter.Apply(width, height, target.rows, target.rows, 0);
        FlipInPlace(target.rows, stride, columns, rows, exchangeRedAndBlue);
        return;
    }

    const std::unique_ptr<std::uint8_t[]> working(new std::uint8_t[TouchedBytes(width, height)]);
    FlipInto(working.get(), stride, source.rows, source.stride, columns, rows, exchangeRedAndBlue);
    filter.Apply(width, height, working.get(), working.get(), 0);
    FlipInto(target.rows, target.stride, working.get(), stride, columns, rows, exchangeRedAndBlue);
}

}  // namespace filter_bridges
