// JPEG in and out: the pixels through libjpeg-turbo's libjpeg interface, the
// metadata through the marker layer (jpeg_markers.h).
#ifndef IMAGING_JPEG_CODEC_H
#define IMAGING_JPEG_CODEC_H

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

// How much of the colour resolution a JPEG keeps, by the usual names: 4:4:4
// all of it, 4:2:2 half the columns, 4:2:0 half the columns and rows.
enum class ChromaSampling { Automatic, Full444, Half422, Quarter420 };

struct JpegWriteOptions {
    int quality = 92;  // 1-100
    bool progressive = false;
    // Automatic: 4:4:4 from quality 90 up, where halving the colour would
    // cost more than the quantiser does, and 4:2:0 below.
    ChromaSampling sampling = ChromaSampling::Automatic;
    // Settings were asked for (--quality, --sampling): a JPEG input is then
    // coded again in full at them, rather than keeping its own blocks.
    bool recodeJpegInputs = false;
};

// A YCbCr JPEG of `image`, or a grayscale one when the image was read as
// grayscale and every pixel still is. Throws ImageError when memory runs out.
std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image, const JpegWriteOptions& options = {});

}  // namespace filter_host

#endif
