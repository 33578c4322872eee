// PNG and JPEG in and out through the Windows Imaging Component (WIC), the
// codecs every Windows installation carries, so that filter-host.exe ships no
// image library of its own. png_codec_windows.cpp and jpeg_codec_windows.cpp
// put the codec interfaces of the Linux build on top of it.
#ifndef HOST_WIC_CODEC_H
#define HOST_WIC_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"
#include "jpeg_codec.h"

namespace filter_host {

enum class WicContainer { Png, Jpeg };

// Decodes the first frame of a PNG or JPEG to 24-bit pixels, the same
// pixels the Linux build's libpng and libjpeg readers give where the
// decoders agree: palettes expanded, low-depth gray scaled to 8 bits, 16-bit
// samples rounded to 8 bits as libpng rounds them, gray copied to all three
// channels, alpha dropped without compositing, inverted (Adobe) CMYK turned
// to RGB by the same formula. Throws ImageError naming the step that failed
// and on pictures beyond `limits`.
RgbImage DecodeWithWic(WicContainer container, const std::uint8_t* data, std::size_t size,
                       const ReadLimits& limits);

struct WicWriteOptions {
    // JPEG only: WIC's ImageQuality, 0 to 1.
    float jpegQuality = 0.92f;
    // JPEG only: how much of the chroma to keep; never Automatic.
    ChromaSampling jpegSampling = ChromaSampling::Full444;
};

// A 24-bit PNG or a YCbCr JPEG of `image`. Throws ImageError.
std::vector<std::uint8_t> EncodeWithWic(WicContainer container, const RgbImage& image,
                                        const WicWriteOptions& options = {});

}  // namespace filter_host

#endif
