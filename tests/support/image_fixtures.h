// Image files for host tests, built in the test itself: PNGs of any colour
// type and depth and JPEGs of any colour space through libpng and libjpeg
// directly, and BMPs byte by byte, so that each fixture states exactly what
// the file holds.
#ifndef TESTS_SUPPORT_IMAGE_FIXTURES_H
#define TESTS_SUPPORT_IMAGE_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "image.h"

namespace test_support {

// A picture of random bytes, the same for the same seed.
filter_host::RgbImage RandomPicture(std::int32_t width, std::int32_t height, std::uint32_t seed);

struct PngFixture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int colorType = 0;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    // Samples of each row, top row first, one value per sample (not packed;
    // 16-bit samples as their full value).
    std::vector<std::vector<std::uint32_t>> rows;
    std::vector<std::uint8_t> paletteRgb;    // three bytes an entry
    std::vector<std::uint8_t> paletteAlpha;  // tRNS, when not empty
};

// The PNG file; empty when libpng refused the fixture.
std::vector<std::uint8_t> EncodePngFixture(const PngFixture& fixture);

struct JpegFixture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int components = 3;
    int colorSpace = 0;  // J_COLOR_SPACE of the samples
    bool progressive = false;
    int quality = 100;
    std::vector<std::uint8_t> samples;  // rows top first, no padding
    // The JFIF header libjpeg writes first, with its density unit (0 for a
    // ratio, 1 dots per inch, 2 per centimetre) and densities.
    bool jfifHeader = true;
    int densityUnit = 0;
    int xDensity = 1;
    int yDensity = 1;
    // Markers written after the JFIF header, each as its code (0xE1 for
    // APP1, say) and data.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> markers;
    // Written after the markers by libjpeg's own ICC writer, when not empty,
    // and followed by these markers.
    std::vector<std::uint8_t> iccProfile;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> markersAfterProfile;
};

// The JPEG file; empty when libjpeg refused the fixture.
std::vector<std::uint8_t> EncodeJpegFixture(const JpegFixture& fixture);

// `jpeg` made to state `width` x `height` in its frame header (baseline or
// progressive), and cut `scanBytes` into its first scan, or where it ends:
// a header that lies about a picture its data never fills.
std::vector<std::uint8_t> JpegStatingSize(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height,
                                          std::size_t scanBytes);

struct BmpFixture {
    std::uint32_t headerSize = 40;  // 12 lays out an OS/2 1.x header of 16-bit fields
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative for top-down
    std::uint32_t planes = 1;
    std::uint32_t bitsPerPixel = 24;
    std::uint32_t compression = 0;
    std::uint32_t coloursUsed = 0;
    std::vector<std::uint32_t> masks;    // red, green, blue (and alpha); written after or in the header
    std::vector<std::uint8_t> palette;   // four bytes an entry: blue, green, red, 0
    std::vector<std::uint8_t> pixels;    // exactly as stored, rows padded by the test
    bool overridePixelOffset = false;
    std::uint32_t pixelOffset = 0;
};

// The BMP file, laid out as the fixture says and nothing checked.
std::vector<std::uint8_t> BuildBmpFixture(const BmpFixture& fixture);

// An ICC profile a PNG reader accepts: a monitor profile's header for
// `colourSpace` ("RGB " or "GRAY"; D50 white, XYZ connection space) and an
// empty tag table, then `padding` bytes of noise, as a real profile's tables
// would be (libpng refuses a profile that compresses to almost nothing).
std::vector<std::uint8_t> IccProfile(const char* colourSpace = "RGB ", std::size_t padding = 300);

}  // namespace test_support

#endif
