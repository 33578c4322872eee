// JPEG pixels in and out through the Windows Imaging Component (WIC), the
// codecs every Windows installation carries, so that filter-host.exe ships no
// JPEG library of its own. jpeg_codec_windows.cpp puts the codec interface
// of the Linux build on top of it.
#ifndef IMAGING_WIC_CODEC_H
#define IMAGING_WIC_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"
#include "jpeg_codec.h"

namespace filter_host {

// Decodes the first frame of a JPEG to 24-bit pixels, the same pixels the
// Linux build's libjpeg reader gives where the decoders agree: gray copied
// to all three channels, inverted (Adobe) CMYK turned to RGB by the same
// formula. Throws ImageError naming the step that failed and on pictures
// beyond `limits`.
RgbImage DecodeWithWic(const std::uint8_t* data, std::size_t size, const ReadLimits& limits);

struct WicWriteOptions {
    // WIC's ImageQuality, 0 to 1.
    float jpegQuality = 0.92f;
    // How much of the chroma to keep; never Automatic.
    ChromaSampling jpegSampling = ChromaSampling::Full444;
};

// A YCbCr JPEG of `image`. Throws ImageError.
std::vector<std::uint8_t> EncodeWithWic(const RgbImage& image, const WicWriteOptions& options = {});

}  // namespace filter_host

#endif
