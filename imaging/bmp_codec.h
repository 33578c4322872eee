// Device-independent bitmaps (BMP), read and written by our own code.
#ifndef IMAGING_BMP_CODEC_H
#define IMAGING_BMP_CODEC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"

namespace filter_host {

// True when `data` starts with the "BM" file signature.
bool LooksLikeBmp(const std::uint8_t* data, std::size_t size);

// Reads a bitmap with an OS/2 1.x or 2.x header, a BITMAPINFOHEADER or one
// of its longer successors (V2 to V5): 1-, 4- and 8-bit palettes, 16-bit
// pixels (5-5-5, or bit-field masks), 24-bit pixels and 32-bit ones (8-8-8,
// or bit-field masks; the bits outside the masks are ignored), uncompressed
// or, for 8- and 4-bit palettes, RLE8 and RLE4; bottom-up, or top-down when
// uncompressed. Everything else (other depths, a mask that is not one run of
// bits, the OS/2 2.x Huffman and RLE24 methods, embedded JPEG or PNG) is
// rejected. Every offset and size is checked against the file before it is
// used, so any input either decodes or throws ImageError.
RgbImage ReadBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {});

// The same as ReadBmp, taking the file's bytes over: when they already hold
// the pixels in the image's layout (a bottom-up 24-bit bitmap), the image
// keeps that memory instead of a copy, for the largest files the cheapest read.
RgbImage ReadBmp(PixelBytes&& file, const ReadLimits& limits = {});

// A bottom-up 24-bit bitmap with a BITMAPINFOHEADER: the image's own rows,
// copied. Throws ImageError when the picture is too large for the format.
std::vector<std::uint8_t> EncodeBmp(const RgbImage& image);

// The file and info headers of that bitmap alone: followed by `image.pixels`
// they make the whole file, so a writer need not copy the pixels.
std::vector<std::uint8_t> EncodeBmpHeaders(const RgbImage& image);
std::vector<std::uint8_t> EncodeBmpHeaders(std::int32_t width, std::int32_t height,
                                           const std::optional<ImageMetadata::Resolution>& resolution);

// The width and height the headers of the bitmap whose first `size` bytes
// are `head` state; nothing for what is not a bitmap ReadBmp reads (the
// pixels themselves are not looked at).
struct BmpDimensions {
    std::int32_t width;
    std::int32_t height;
};
std::optional<BmpDimensions> ReadBmpDimensions(const std::uint8_t* head, std::size_t size);

// Where a bitmap file keeps rows exactly as RgbImage holds them (24-bit,
// uncompressed, bottom row first, rows padded to four bytes), so that they
// can be used where they lie.
struct StoredBmpPixels {
    std::int32_t width;
    std::int32_t height;
    std::uint64_t offset;  // of the bottom row, from the start of the file
    std::optional<ImageMetadata::Resolution> resolution;
};

// The stored pixels of the bitmap whose first `headSize` bytes are `head`
// (the whole file, or at least its headers) in a file of `fileSize` bytes;
// nothing for any other bitmap, bad ones included (ReadBmp says what is
// wrong with those).
std::optional<StoredBmpPixels> FindStoredBmpPixels(const std::uint8_t* head, std::size_t headSize,
                                                   std::uint64_t fileSize, const ReadLimits& limits = {});

}  // namespace filter_host

#endif
