// PNG in and out: the chunks read and written by our own code, the image
// data inflated by the fastest inflater the build has and compressed with zlib.
#ifndef IMAGING_PNG_CODEC_H
#define IMAGING_PNG_CODEC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"
#include "task_batch.h"

namespace filter_host {

// True when `data` starts with the PNG signature.
bool LooksLikePng(const std::uint8_t* data, std::size_t size);

// Decodes any PNG (grayscale, palette, 1- to 16-bit, with or without alpha,
// interlaced or not) to 24-bit pixels: palettes are expanded, 16-bit samples
// rounded to 8 bits, gray copied to all three channels, alpha dropped
// without compositing. Throws ImageError on any malformed or truncated input
// and on pictures beyond `limits`. The row filters are undone and the
// pixels converted in tasks of `workers` (null: on this thread alone).
RgbImage ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {},
                 TaskRunner* workers = nullptr);

// The bytes of `data`'s image data once inflated (its filtered rows, every
// Adam7 pass's included), from the header chunk at the start of a PNG file:
// what a reader on many threads keeps beside the picture. Nothing when the
// header is cut short or names no form the format has.
std::optional<std::uint64_t> PngInflatedBytes(const std::uint8_t* data, std::size_t size);

struct PngWriteOptions {
    // zlib level 0-9. 6 is zlib's own default balance of size and speed.
    int compressionLevel = 6;
    // Where the image data is filtered and compressed, in segments; null for
    // this thread alone. The file is the same either way.
    TaskRunner* workers = nullptr;
};

// An 8-bit PNG of `image`: grayscale when the image was read as grayscale
// and every pixel still is, else RGB. Throws ImageError when memory runs out.
std::vector<std::uint8_t> EncodePng(const RgbImage& image, const PngWriteOptions& options = {});

}  // namespace filter_host

#endif
