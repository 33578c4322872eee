// JPEG in and out through libjpeg-turbo's libjpeg interface.
#ifndef HOST_JPEG_CODEC_H
#define HOST_JPEG_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"

namespace filter_host {

// True when `data` starts with a JPEG start-of-image marker.
bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size);

// Decodes a baseline or progressive JPEG in grayscale, YCbCr, RGB, CMYK or
// YCCK to 24-bit pixels. Corrupt or truncated data is an error, not a gray
// patch: every decoder warning fails the read. Throws ImageError on any bad
// input and on pictures beyond `limits`.
RgbImage ReadJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {});

struct JpegWriteOptions {
    int quality = 92;
    bool progressive = false;
};

// A YCbCr JPEG of `image`, chroma at full resolution from quality 90 up. Throws ImageError when memory runs out.
std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image, const JpegWriteOptions& options = {});

}  // namespace filter_host

#endif
