// A decoded picture in the one layout every filter module takes: 24-bit
// pixels, rows bottom-first as a device-independent bitmap stores them.
#ifndef HOST_IMAGE_H
#define HOST_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "filter_sdk/filter.h"

namespace filter_host {

// A file could not be read, decoded, encoded or written; the message says why
// (and, from the file functions, names the path).
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds a reader checks before it allocates anything for the pixels. Both
// sides stay far below what would overflow an int32 stride or a size_t
// buffer size, so every later computation is exact.
struct ReadLimits {
    std::int32_t maxSide = 1 << 16;
    std::uint64_t maxPixels = std::uint64_t{1} << 28;
};

// Bytes from one row to the next: 3 * width rounded up to a multiple of four.
inline std::size_t RowStride(std::int32_t width) {
    return FilterRowStride(width);
}

// Rows are stored bottom row first; each pixel is blue, green, red, the byte
// order of a 24-bit bitmap (so a BMP row is a plain copy). Padding bytes at
// the end of each row are zero.
struct RgbImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;

    RgbImage() = default;
    RgbImage(std::int32_t imageWidth, std::int32_t imageHeight)
        : width(imageWidth),
          height(imageHeight),
          pixels(RowStride(imageWidth) * static_cast<std::size_t>(imageHeight), 0) {}

    // Takes over `bottomUpPixels`, which must hold height rows of Stride()
    // bytes with zero padding.
    RgbImage(std::int32_t imageWidth, std::int32_t imageHeight, std::vector<std::uint8_t>&& bottomUpPixels)
        : width(imageWidth), height(imageHeight), pixels(std::move(bottomUpPixels)) {}

    std::size_t Stride() const { return RowStride(width); }

    // Row `fromBottom` counted from the bottom of the picture.
    std::uint8_t* BottomUpRow(std::int32_t fromBottom) {
        return pixels.data() + static_cast<std::size_t>(fromBottom) * Stride();
    }
    const std::uint8_t* BottomUpRow(std::int32_t fromBottom) const {
        return pixels.data() + static_cast<std::size_t>(fromBottom) * Stride();
    }

    // Row `fromTop` counted from the top, the order PNG and JPEG store rows in.
    std::uint8_t* TopDownRow(std::int32_t fromTop) { return BottomUpRow(height - 1 - fromTop); }
    const std::uint8_t* TopDownRow(std::int32_t fromTop) const { return BottomUpRow(height - 1 - fromTop); }
};

// Throws ImageError unless width x height is a picture a reader may allocate.
inline void CheckDimensions(std::int64_t width, std::int64_t height, const ReadLimits& limits) {
    if (width <= 0 || height <= 0) {
        throw ImageError("the picture has no pixels (" + std::to_string(width) + " x " + std::to_string(height) +
                         ")");
    }
    if (width > limits.maxSide || height > limits.maxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels) {
        throw ImageError("the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         ")");
    }
}

}  // namespace filter_host

#endif
