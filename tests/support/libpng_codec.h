// PNG through libpng, configured as a host configures it to get 8-bit
// blue-green-red rows (palettes expanded, 16-bit samples scaled, gray copied
// to three channels, alpha dropped) and its metadata; and the writer's
// chunks through libpng around the host's own image data. The reference the
// host's PNG code is held to.
#ifndef TESTS_SUPPORT_LIBPNG_CODEC_H
#define TESTS_SUPPORT_LIBPNG_CODEC_H

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"
#include "png_codec.h"

namespace test_support {

// A file in memory, for libpng to read through png_set_read_fn with
// ReadLibpngMemory. A read past its end is libpng's error.
struct LibpngMemory {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

void ReadLibpngMemory(png_structp png, png_bytep out, std::size_t length);

// The ICC profile libpng took from a file it has read, or nothing.
std::vector<std::uint8_t> LibpngIccProfile(png_structp png, png_infop info);

// Throws ImageError where libpng refuses the file.
filter_host::RgbImage ReadPngWithLibpng(const std::uint8_t* data, std::size_t size,
                                        const filter_host::ReadLimits& limits = {});

// The file with every chunk but the image data written by libpng.
std::vector<std::uint8_t> EncodePngWithLibpng(const filter_host::RgbImage& image,
                                              const filter_host::PngWriteOptions& options = {});

}  // namespace test_support

#endif
