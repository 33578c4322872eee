#include "top_down_picture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace filter_bridges {
namespace {

// Writes `width` pixels from `from` to `to` with red and blue exchanged;
// `to` may be `from` itself, but the two rows overlap in no other way.
using ExchangeRedAndBlue = void (*)(std::uint8_t* to, const std::uint8_t* from, std::size_t width);

// Each pixel is read whole before it is written, so in place is safe.
void ExchangeRedAndBluePortable(std::uint8_t* to, const std::uint8_t* from, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, to += 3, from += 3) {
        const std::uint8_t first = from[0];
        const std::uint8_t second = from[1];
        const std::uint8_t third = from[2];
        to[0] = third;
        to[1] = second;
        to[2] = first;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step in 16 bytes: the sixteenth byte, the next pixel's first,
// is stored as it was read, so a step never changes a byte the next step has
// yet to read (in place), and the next step writes it right. The last step
// ends at least one pixel before the row ends, so no store passes it; the
// portable loop does the rest.
__attribute__((target("ssse3"))) void ExchangeRedAndBlueSsse3(std::uint8_t* to, const std::uint8_t* from,
                                                               std::size_t width) {
    const __m128i exchange = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t x = 0;
    for (; x + 6 <= width; x += 5) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x), _mm_shuffle_epi8(pixels, exchange));
    }
    ExchangeRedAndBluePortable(to + 3 * x, from + 3 * x, width - x);
}
#endif

ExchangeRedAndBlue FastestExchange() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3")) {
        return ExchangeRedAndBlueSsse3;
    }
#endif
    return ExchangeRedAndBluePortable;
}

// How a pixel is carried between the two layouts: as it is, or with red and
// blue exchanged.
struct PixelConversion {
    ExchangeRedAndBlue exchange;  // null: the pixels are carried as they are

    // One row of `width` pixels; `to` is `from` or apart from it.
    void operator()(std::uint8_t* to, const std::uint8_t* from, std::size_t width) const {
        if (exchange != nullptr) {
            exchange(to, from, width);
        } else if (to != from) {
            std::memcpy(to, from, 3 * width);
        }
    }
};

// Rows `a` and `b` (distinct, `width` pixels) trade places, each converted
// on the way, in slices that fit on the stack.
void ExchangeRows(std::uint8_t* a, std::uint8_t* b, std::size_t width, PixelConversion convert) {
    constexpr std::size_t kSlicePixels = 1024;
    std::array<std::uint8_t, 3 * kSlicePixels> held;
    for (std::size_t done = 0; done < width; done += kSlicePixels) {
        const std::size_t pixels = std::min(kSlicePixels, width - done);
        std::uint8_t* sliceA = a + 3 * done;
        std::uint8_t* sliceB = b + 3 * done;
        std::memcpy(held.data(), sliceA, 3 * pixels);
        convert(sliceA, sliceB, pixels);
        convert(sliceB, held.data(), pixels);
    }
}

// Turns the rows at `rows` (`stride` apart) upside down, converting each
// pixel; the same step takes a top-down picture to the filter's rows and
// back.
void FlipInPlace(std::uint8_t* rows, std::size_t stride, std::size_t width, std::size_t height,
                 PixelConversion convert) {
    for (std::size_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        ExchangeRows(rows + top * stride, rows + bottom * stride, width, convert);
    }
    if (height % 2 == 1) {
        std::uint8_t* middle = rows + (height / 2) * stride;
        convert(middle, middle, width);
    }
}

// Copies `height` rows into `to` upside down, converting each pixel.
void FlipInto(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from, std::size_t fromStride,
              std::size_t width, std::size_t height, PixelConversion convert) {
    for (std::size_t y = 0; y < height; ++y) {
        convert(to + (height - 1 - y) * toStride, from + y * fromStride, width);
    }
}

bool Overlap(ConstTopDownPixels source, TopDownPixels target, std::size_t rowBytes, std::size_t height) {
    const std::uintptr_t sourceBegin = reinterpret_cast<std::uintptr_t>(source.rows);
    const std::uintptr_t targetBegin = reinterpret_cast<std::uintptr_t>(target.rows);
    const std::uintptr_t sourceEnd = sourceBegin + (height - 1) * source.stride + rowBytes;
    const std::uintptr_t targetEnd = targetBegin + (height - 1) * target.stride + rowBytes;
    return sourceBegin < targetEnd && targetBegin < sourceEnd;
}

// Row y of `rows` (`stride` apart, top first) into row height - 1 - y of the
// filter's rows, blue first.
void GatherRows(std::uint8_t* filterRows, const std::uint8_t* rows, std::size_t stride, std::size_t width,
                std::size_t height, PixelLayout layout) {
    const std::size_t filterStride = RowStride(static_cast<std::int32_t>(width));
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* to = filterRows + (height - 1 - y) * filterStride;
        const std::uint8_t* from = rows + y * stride;
        for (std::size_t x = 0; x < width; ++x, to += 3, from += layout.bytes) {
            to[0] = from[layout.blue];
            to[1] = from[layout.green];
            to[2] = from[layout.red];
        }
    }
}

// The filter's rows back into `rows`, their other bytes left as they are.
void ScatterRows(std::uint8_t* rows, std::size_t stride, const std::uint8_t* filterRows, std::size_t width,
                 std::size_t height, PixelLayout layout) {
    const std::size_t filterStride = RowStride(static_cast<std::int32_t>(width));
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* from = filterRows + (height - 1 - y) * filterStride;
        std::uint8_t* to = rows + y * stride;
        for (std::size_t x = 0; x < width; ++x, from += 3, to += layout.bytes) {
            to[layout.blue] = from[0];
            to[layout.green] = from[1];
            to[layout.red] = from[2];
        }
    }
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
    const PixelConversion convert{order == ChannelOrder::Rgb ? FastestExchange() : nullptr};
    const bool sameRows = source.rows == target.rows && source.stride == target.stride;

    if (target.stride == stride && (sameRows || !Overlap(source, target, 3 * columns, rows))) {
        // The target's rows are laid out as the filter's: it is the working
        // buffer, and no copy of the picture is made.
        if (sameRows) {
            FlipInPlace(target.rows, stride, columns, rows, convert);
        } else {
            FlipInto(target.rows, stride, source.rows, source.stride, columns, rows, convert);
        }
        filter.Apply(width, height, target.rows, target.rows, 0);
        FlipInPlace(target.rows, stride, columns, rows, convert);
        return;
    }

    const std::unique_ptr<std::uint8_t[]> working(new std::uint8_t[TouchedBytes(width, height)]);
    FlipInto(working.get(), stride, source.rows, source.stride, columns, rows, convert);
    filter.Apply(width, height, working.get(), working.get(), 0);
    FlipInto(target.rows, target.stride, working.get(), stride, columns, rows, convert);
}

void ApplyTopDown(const Filter& filter, std::int32_t width, std::int32_t height, ConstTopDownPixels source,
                  TopDownPixels target, PixelLayout layout) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::size_t columns = static_cast<std::size_t>(width);
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t rowBytes = layout.bytes * columns;
    const bool sameRows = source.rows == target.rows && source.stride == target.stride;
    if (!sameRows && Overlap(source, target, rowBytes, rows)) {
        throw std::invalid_argument("the target overlaps the source without being it");
    }
    const std::unique_ptr<std::uint8_t[]> working(new std::uint8_t[TouchedBytes(width, height)]);
    GatherRows(working.get(), source.rows, source.stride, columns, rows, layout);
    if (!sameRows) {
        for (std::size_t y = 0; y < rows; ++y) {
            std::memcpy(target.rows + y * target.stride, source.rows + y * source.stride, rowBytes);
        }
    }
    filter.Apply(width, height, working.get(), working.get(), 0);
    ScatterRows(target.rows, target.stride, working.get(), columns, rows, layout);
}

}  // namespace filter_bridges
