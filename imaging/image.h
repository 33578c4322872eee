// A decoded picture in the one layout every filter module takes: 24-bit
// pixels, rows bottom-first as a device-independent bitmap stores them.
#ifndef IMAGING_IMAGE_H
#define IMAGING_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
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

using ::RowStride;

// Allocates blocks that cost no memory until they are written: calloc takes
// large blocks straight from the system as fresh pages, which are zero and
// mapped only when first touched, and elements are left as calloc gives
// them rather than written with zeros. A picture whose header states a
// size its data never fills then costs only what was decoded.
template <typename T>
struct ZeroPageAllocator {
    using value_type = T;

    ZeroPageAllocator() = default;
    template <typename U>
    ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        void* block = std::calloc(count, sizeof(T));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { std::free(block); }

    // A new element keeps calloc's zero. Growing after shrinking would
    // then show old bytes instead: pixel buffers are sized once.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Arguments>
    void construct(U* element, Arguments&&... arguments) {
        ::new (static_cast<void*>(element)) U(std::forward<Arguments>(arguments)...);
    }

    template <typename U>
    bool operator==(const ZeroPageAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const ZeroPageAllocator<U>&) const noexcept {
        return false;
    }
};

// A picture's rows, or a file read whole whose rows a picture may take over.
using PixelBytes = std::vector<std::uint8_t, ZeroPageAllocator<std::uint8_t>>;

// What a file says about its picture besides the pixels, carried from the
// input to the output where the output's format can hold it.
struct ImageMetadata {
    // The ICC colour profile, whole, as stored.
    std::vector<std::uint8_t> iccProfile;
    // Without a profile, PNG's own colour description: sRGB rendering intent,
    // gamma and chromaticities (both times 100000), each where present.
    std::optional<int> srgbIntent;
    std::optional<std::uint32_t> gamma;
    std::optional<std::array<std::uint32_t, 8>> chromaticities;  // white, red, green, blue: x then y
    // EXIF, carried as it is: the TIFF structure from its byte-order mark on
    // (a JPEG's "Exif\0\0" prefix taken off).
    std::vector<std::uint8_t> exif;
    // Pixels per metre across and down; `perMetre` false when the file gives
    // only their ratio.
    struct Resolution {
        std::uint32_t x;
        std::uint32_t y;
        bool perMetre;
    };
    std::optional<Resolution> resolution;
    // Text: PNG's keyword and text (UTF-8 where the file says so); a JPEG
    // comment is the keyword "Comment".
    struct Text {
        std::string keyword;
        std::string text;
        bool international = false;  // from a PNG iTXt chunk: UTF-8

        // A comment, whatever the letter case of its keyword: some writers
        // spell it "comment".
        bool IsComment() const {
            constexpr char kComment[] = "comment";
            if (keyword.size() != sizeof kComment - 1) {
                return false;
            }
            for (std::size_t i = 0; i < keyword.size(); ++i) {
                const char letter = keyword[i];
                if ((letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter) != kComment[i]) {
                    return false;
                }
            }
            return true;
        }
    };
    std::vector<Text> texts;
    // What the reader left out for the metadata budget (metadata_budget.h),
    // as a sentence for a warning; empty when it kept everything.
    std::string dropped;

    bool Empty() const {
        return iccProfile.empty() && !srgbIntent && !gamma && !chromaticities && exif.empty() && !resolution &&
               texts.empty();
    }
};

// Rows are stored bottom row first; each pixel is blue, green, red, the byte
// order of a 24-bit bitmap (so a BMP row is a plain copy). Padding bytes at
// the end of each row are zero.
struct RgbImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelBytes pixels;
    // Read from a grayscale file. The PNG and JPEG writers then write
    // grayscale too, as long as every pixel still has three equal channels.
    bool grayscale = false;
    ImageMetadata metadata;

    RgbImage() = default;
    RgbImage(std::int32_t imageWidth, std::int32_t imageHeight)
        : width(imageWidth),
          height(imageHeight),
          pixels(RowStride(imageWidth) * static_cast<std::size_t>(imageHeight)) {}

    // Takes over `bottomUpPixels`, which must hold height rows of Stride()
    // bytes with zero padding.
    RgbImage(std::int32_t imageWidth, std::int32_t imageHeight, PixelBytes&& bottomUpPixels)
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

// Sets the bytes that round each of `height` rows of `width` pixels up to
// RowStride(width) to zero, as every picture this host holds or writes keeps
// them; the pixels are left alone.
inline void ZeroRowPadding(std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
    const std::size_t stride = RowStride(width);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    for (std::int32_t y = 0; y < height; ++y) {
        std::memset(pixels + static_cast<std::size_t>(y) * stride + rowBytes, 0, stride - rowBytes);
    }
}

// True when every pixel of `image` has three equal channels.
inline bool AllPixelsGray(const RgbImage& image) {
    for (std::int32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* pixel = image.BottomUpRow(y);
        for (std::int32_t x = 0; x < image.width; ++x, pixel += 3) {
            if (pixel[0] != pixel[1] || pixel[1] != pixel[2]) {
                return false;
            }
        }
    }
    return true;
}

// Throws ImageError unless width x height is a picture a reader may allocate.
inline void CheckDimensions(std::int64_t width, std::int64_t height, const ReadLimits& limits) {
    if (width <= 0 || height <= 0) {
        throw ImageError("the picture has no pixels (" + std::to_string(width) + " x " + std::to_string(height) +
                         ")");
    }
    if (width > limits.maxSide || height > limits.maxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels) {
        throw ImageError("the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         "; at most " + std::to_string(limits.maxSide) + " pixels a side and " +
                         std::to_string(limits.maxPixels) + " in all)");
    }
}

}  // namespace filter_host

#endif
