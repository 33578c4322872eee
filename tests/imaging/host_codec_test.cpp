// The host's image readers and writers: every supported variant of each
// format decodes to the pixels the file states, the writers round-trip, and
// malformed files are refused with an error.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bmp_codec.h"
#include "image_files.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "png_codec.h"
#include "scratch_folder_test.h"
#include "worker_pool.h"

namespace {

using filter_host::ImageError;
using filter_host::ImageFormat;
using filter_host::RgbImage;
using test_support::BmpFixture;
using test_support::JpegFixture;
using test_support::PngFixture;

// Channels are plain ints, so CompareToExpected can subtract two colours without wrapping and
// expected colours can come straight from integer arithmetic.
struct Rgb {
    int red;
    int green;
    int blue;
};

// Pixel (x, y) of `image`, y counted from the top.
Rgb PixelAt(const RgbImage& image, std::int32_t x, std::int32_t y) {
    // A pixel is stored as blue, green, red, so the indices run backwards to fill Rgb in red,
    // green, blue order.
    const std::uint8_t* pixel = image.TopDownRow(y) + 3 * x;
    return {pixel[2], pixel[1], pixel[0]};
}

std::string Describe(const Rgb& colour) {
    return "(" + std::to_string(colour.red) + ", " + std::to_string(colour.green) + ", " +
           std::to_string(colour.blue) + ")";
}

// "" when every pixel is within `tolerance` of `expected`, else the first
// pixel that is not.
std::string CompareToExpected(const RgbImage& image, const std::function<Rgb(int, int)>& expected,
                              int tolerance = 0) {
    // The bounds come from the image itself, so a picture of the wrong size is not noticed here. A
    // test that cares about the size has to check it separately, and must do so first when
    // `expected` indexes a fixed table.
    for (std::int32_t y = 0; y < image.height; ++y) {
        for (std::int32_t x = 0; x < image.width; ++x) {
            const Rgb want = expected(x, y);
            const Rgb got = PixelAt(image, x, y);
            // The tolerance applies to each channel on its own, not to a sum over the three. With
            // the default of 0 the colours must match exactly.
            if (std::abs(want.red - got.red) > tolerance || std::abs(want.green - got.green) > tolerance ||
                std::abs(want.blue - got.blue) > tolerance) {
                // The text names the pixel and both colours. Callers compare the result with "",
                // so a failed expectation prints this text as its explanation.
                return "pixel " + std::to_string(x) + ", " + std::to_string(y) + " from the top: expected " +
                       Describe(want) + ", got " + Describe(got);
            }
        }
    }
    return "";
}

// Row padding must be zero, so that outputs never carry stale bytes.
bool PaddingIsZero(const RgbImage& image) {
    for (std::int32_t y = 0; y < image.height; ++y) {
        // The bytes between the last pixel and the stride are the padding. A picture 7 wide uses
        // 21 bytes of each row, so bytes 21, 22 and 23 are checked.
        for (std::size_t i = 3 * static_cast<std::size_t>(image.width); i < image.Stride(); ++i) {
            if (image.BottomUpRow(y)[i] != 0) {
                return false;
            }
        }
    }
    return true;
}

// The small size also keeps the ramps in PngCases within a byte: x * 40 and y * 60 both peak at
// 240, and y * 50 at 200.
constexpr std::int32_t kWidth = 7;  // odd, so rows carry padding
constexpr std::int32_t kHeight = 5;

// A PNG fixture whose samples come from `samples(x, y)`.
PngFixture MakePng(int colorType, int bitDepth, const std::function<std::vector<std::uint32_t>(int, int)>& samples,
                   bool interlaced = false) {
    // `samples` returns the samples of one pixel, and their number must suit `colorType`: three
    // for RGB, four for RGBA, two for gray with alpha, and one for gray or a palette index. The
    // palette itself is not set here, so palette callers fill in `paletteRgb` afterwards.
    PngFixture fixture;
    fixture.width = kWidth;
    fixture.height = kHeight;
    fixture.colorType = colorType;
    fixture.bitDepth = bitDepth;
    fixture.interlaced = interlaced;
    for (int y = 0; y < kHeight; ++y) {
        std::vector<std::uint32_t> row;
        for (int x = 0; x < kWidth; ++x) {
            // Samples of neighbouring pixels are appended one after another, so a row of 8-bit RGB
            // holds 7 * 3 = 21 entries.
            for (const std::uint32_t sample : samples(x, y)) {
                row.push_back(sample);
            }
        }
        fixture.rows.push_back(row);
    }
    return fixture;
}

std::uint32_t Wide(int x, int y, int channel) {
    // The odd multipliers vary the low byte as well as the high one, so rounding and plain
    // truncation give different results. The modulus keeps the value in 16 bits: Wide(6, 4, 2) is
    // 111161 before it and 45625 after.
    return static_cast<std::uint32_t>((x * 9103 + y * 4111 + channel * 20011 + 77) % 65536);
}

// 16-bit samples rounded to the nearest 8-bit value.
int Narrowed(std::uint32_t wide) {
    // 65535 / 257 is exactly 255, so full scale maps to full scale. Wide(1, 0, 0) is 9180, and
    // 9180 / 257 = 35.7 rounds to 36, while taking just the high byte would give 35.
    return static_cast<int>(std::lround(wide / 257.0));
}

int Gray(int x, int y) {
    // The factors differ for x and y, so swapped axes or a flipped picture change the values. The
    // sum can pass 255 and wraps: Gray(6, 4) is 439 % 256 = 183.
    return (x * 37 + y * 53 + 5) % 256;
}

// Four entries of red, green, blue. The palette cases take their indices modulo 4, so each index
// has an entry.
const std::vector<std::uint8_t> kPaletteRgb = {10, 20, 30, 200, 100, 0, 0, 255, 0, 255, 255, 255};

// `expected` gives the colour at (x, y) with y counted from the top, and it restates the formula
// that filled the fixture's samples after conversion to 8 bits.
struct PngCase {
    const char* name;
    PngFixture fixture;
    std::function<Rgb(int, int)> expected;
};

std::vector<PngCase> PngCases() {
    using Samples = std::vector<std::uint32_t>;
    // Samples is a vector of unsigned values, and braces refuse a narrowing conversion from int,
    // so computed ints pass through this helper.
    auto u = [](int value) { return static_cast<std::uint32_t>(value); };
    PngFixture palette = MakePng(PNG_COLOR_TYPE_PALETTE, 8, [&](int x, int y) { return Samples{u((x + y) % 4)}; });
    palette.paletteRgb = kPaletteRgb;
    PngFixture smallPalette = MakePng(PNG_COLOR_TYPE_PALETTE, 2, [&](int x, int y) { return Samples{u((x * y) % 4)}; });
    smallPalette.paletteRgb = kPaletteRgb;
    PngFixture transparentPalette = palette;
    // One alpha per palette entry, ranging from transparent to opaque. The expected colours are
    // the same as for the opaque palette, so entry 0 must still read as (10, 20, 30) although its
    // alpha is 0.
    transparentPalette.paletteAlpha = {0, 128, 255, 7};
    // Captures nothing, and the `expected` functions below copy it with [=], because they are
    // called after this function has returned. The sample lambdas may capture by reference, since
    // MakePng has finished with them when it returns.
    auto paletteColour = [](int index) {
        const std::size_t at = 3 * static_cast<std::size_t>(index);
        return Rgb{kPaletteRgb[at], kPaletteRgb[at + 1], kPaletteRgb[at + 2]};
    };
    // Low-depth gray is stretched to the full range: a 1-bit sample becomes 0 or 255, and a 4-bit
    // sample is multiplied by 17, so 15 becomes 255. Palette indices are looked up and not scaled.
    // The 16-bit RGBA case has alpha 0 on all its pixels, so a reader that blended would lose the
    // colours entirely.
    return {
        {"8-bit RGB", MakePng(PNG_COLOR_TYPE_RGB, 8, [&](int x, int y) { return Samples{u(Gray(x, y)), u(x * 30), u(y * 50)}; }),
         [](int x, int y) { return Rgb{Gray(x, y), x * 30, y * 50}; }},
        {"8-bit RGB, interlaced", MakePng(PNG_COLOR_TYPE_RGB, 8, [&](int x, int y) { return Samples{u(Gray(x, y)), u(x * 30), u(y * 50)}; }, true),
         [](int x, int y) { return Rgb{Gray(x, y), x * 30, y * 50}; }},
        {"16-bit RGB", MakePng(PNG_COLOR_TYPE_RGB, 16, [&](int x, int y) { return Samples{Wide(x, y, 0), Wide(x, y, 1), Wide(x, y, 2)}; }),
         [](int x, int y) { return Rgb{Narrowed(Wide(x, y, 0)), Narrowed(Wide(x, y, 1)), Narrowed(Wide(x, y, 2))}; }},
        {"8-bit RGBA: alpha dropped, not blended", MakePng(PNG_COLOR_TYPE_RGBA, 8, [&](int x, int y) { return Samples{u(Gray(x, y)), 9, 250, u(x * 40)}; }),
         [](int x, int y) { return Rgb{Gray(x, y), 9, 250}; }},
        {"16-bit RGBA", MakePng(PNG_COLOR_TYPE_RGBA, 16, [&](int x, int y) { return Samples{Wide(x, y, 0), Wide(x, y, 1), Wide(x, y, 2), 0}; }),
         [](int x, int y) { return Rgb{Narrowed(Wide(x, y, 0)), Narrowed(Wide(x, y, 1)), Narrowed(Wide(x, y, 2))}; }},
        {"8-bit gray", MakePng(PNG_COLOR_TYPE_GRAY, 8, [&](int x, int y) { return Samples{u(Gray(x, y))}; }),
         [](int x, int y) { return Rgb{Gray(x, y), Gray(x, y), Gray(x, y)}; }},
        {"16-bit gray", MakePng(PNG_COLOR_TYPE_GRAY, 16, [&](int x, int y) { return Samples{Wide(x, y, 0)}; }),
         [](int x, int y) { const int g = Narrowed(Wide(x, y, 0)); return Rgb{g, g, g}; }},
        {"1-bit gray", MakePng(PNG_COLOR_TYPE_GRAY, 1, [&](int x, int y) { return Samples{u((x + y) % 2)}; }),
         [](int x, int y) { const int g = (x + y) % 2 * 255; return Rgb{g, g, g}; }},
        {"4-bit gray", MakePng(PNG_COLOR_TYPE_GRAY, 4, [&](int x, int y) { return Samples{u((x + 3 * y) % 16)}; }),
         [](int x, int y) { const int g = (x + 3 * y) % 16 * 17; return Rgb{g, g, g}; }},
        {"8-bit gray with alpha", MakePng(PNG_COLOR_TYPE_GRAY_ALPHA, 8, [&](int x, int y) { return Samples{u(Gray(x, y)), u(y * 60)}; }),
         [](int x, int y) { return Rgb{Gray(x, y), Gray(x, y), Gray(x, y)}; }},
        {"8-bit palette", palette, [=](int x, int y) { return paletteColour((x + y) % 4); }},
        {"8-bit palette with transparency", transparentPalette, [=](int x, int y) { return paletteColour((x + y) % 4); }},
        {"2-bit palette", smallPalette, [=](int x, int y) { return paletteColour((x * y) % 4); }},
    };
}

TEST(PngReader, ConvertsEveryColourTypeAndDepthToEightBitRgb) {
    for (const PngCase& testCase : PngCases()) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> file = test_support::EncodePngFixture(testCase.fixture);
        // Stops here if the fixture yielded no bytes, so that an encoding problem is not reported
        // as a reader's failure.
        ASSERT_FALSE(file.empty());
        const RgbImage image = filter_host::ReadPng(file.data(), file.size());
        // The size is asserted before the pixels because CompareToExpected walks whatever size the
        // image claims to have.
        ASSERT_EQ(image.width, kWidth);
        ASSERT_EQ(image.height, kHeight);
        EXPECT_EQ(CompareToExpected(image, testCase.expected), "");
        EXPECT_TRUE(PaddingIsZero(image));
    }
}

TEST(PngReader, RefusesTruncatedAndCorruptFiles) {
    const RgbImage picture = test_support::RandomPicture(31, 17, 5);
    const std::vector<std::uint8_t> file = filter_host::EncodePng(picture);
    // Eight bytes are just the PNG signature, and twenty end inside the header chunk. Half the
    // file stops in the middle of the pixel data. Taking off 13 bytes removes the twelve-byte IEND
    // chunk and the last byte of the chunk before it, so even a nearly complete file must be
    // refused.
    for (const std::size_t length : {std::size_t{8}, std::size_t{20}, file.size() / 2, file.size() - 13}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(filter_host::ReadPng(file.data(), length), ImageError);
    }
    std::vector<std::uint8_t> corrupt = file;
    corrupt[file.size() / 2] ^= 0xFF;  // inside the pixel data: its CRC no longer matches
    EXPECT_THROW(filter_host::ReadPng(corrupt.data(), corrupt.size()), ImageError);
}

TEST(PngReader, RefusesPicturesBeyondTheLimits) {
    const std::vector<std::uint8_t> file = filter_host::EncodePng(test_support::RandomPicture(40, 30, 1));
    filter_host::ReadLimits limits;
    // The picture has 40 * 30 = 1200 pixels, so a limit of 1199 is exceeded by the smallest
    // possible amount.
    limits.maxPixels = 40 * 30 - 1;
    EXPECT_THROW(filter_host::ReadPng(file.data(), file.size(), limits), ImageError);
    // Puts the pixel limit back to its default, so that the second refusal can come from the side
    // limit alone: the width of 40 is one more than 39.
    limits = {};
    limits.maxSide = 39;
    EXPECT_THROW(filter_host::ReadPng(file.data(), file.size(), limits), ImageError);
}

TEST(LosslessWriters, PngAndBmpRoundTripEveryRowWidth) {
    // Widths 1 to 4 already need 1, 2, 3 and 0 bytes of padding, and the rest repeat the pattern.
    // Comparing the whole `pixels` buffers checks the padding bytes along with the colours.
    for (std::int32_t width = 1; width <= 9; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const RgbImage picture = test_support::RandomPicture(width, 6, static_cast<std::uint32_t>(width));
        const std::vector<std::uint8_t> png = filter_host::EncodePng(picture);
        EXPECT_EQ(filter_host::ReadPng(png.data(), png.size()).pixels, picture.pixels);
        const std::vector<std::uint8_t> bmp = filter_host::EncodeBmp(picture);
        EXPECT_EQ(filter_host::ReadBmp(bmp.data(), bmp.size()).pixels, picture.pixels);
        // A 14-byte file header and a 40-byte info header come before the pixels. The rows take
        // exactly as much room in the file as in memory, padding included.
        EXPECT_EQ(bmp.size(), 54 + picture.pixels.size());
    }
}

// 16x16 blocks of one colour each (whole chroma blocks even when subsampled),
// which JPEG codes almost exactly.
std::vector<std::uint8_t> BlockSamples(std::int32_t width, std::int32_t height,
                                       const std::function<std::vector<int>(int, int)>& blockColour) {
    std::vector<std::uint8_t> samples;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The function receives block coordinates, not pixel coordinates: x = 47 falls in
            // block 2. The number of values it returns is the number of components per pixel and
            // must agree with the fixture's `components`.
            for (const int value : blockColour(x / 16, y / 16)) {
                samples.push_back(static_cast<std::uint8_t>(value));
            }
        }
    }
    return samples;
}

std::vector<int> BlockRgb(int bx, int by) {
    // Red is strong in the upper blocks and blue in the lower ones, while green climbs 40, 100,
    // 160 from left to right. Block (2, 1) is therefore (20, 160, 230). A vertical flip or a
    // red-blue swap, on its own, shifts two channels by 210, far beyond the tolerances used.
    return {by == 0 ? 230 : 20, 40 + 60 * bx, by == 0 ? 20 : 230};
}

JpegFixture RgbBlocksJpeg(bool progressive) {
    JpegFixture fixture;
    fixture.width = 48;
    fixture.height = 32;
    fixture.components = 3;
    fixture.colorSpace = JCS_RGB;
    fixture.progressive = progressive;
    // 48 x 32 pixels make three whole blocks across and two down, so no block is cut off at an
    // edge.
    fixture.samples = BlockSamples(48, 32, BlockRgb);
    return fixture;
}

TEST(JpegReader, DecodesColourBlocksTopRowFirstInTheFile) {
    const std::vector<std::uint8_t> file = test_support::EncodeJpegFixture(RgbBlocksJpeg(false));
    ASSERT_FALSE(file.empty());
    const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
    ASSERT_EQ(image.width, 48);
    ASSERT_EQ(image.height, 32);
    // Lossy: within a few levels, but the top of the file (red) must be the
    // last row of the bottom-first buffer.
    EXPECT_EQ(CompareToExpected(image, [](int x, int y) {
        // The lambda turns a pixel position back into its block, so the original colours are
        // compared and not a second decoding.
        const std::vector<int> c = BlockRgb(x / 16, y / 16);
        return Rgb{c[0], c[1], c[2]};
    }, 12), "");
    EXPECT_TRUE(PaddingIsZero(image));
}

TEST(JpegReader, ProgressiveDecodesLikeBaseline) {
    const std::vector<std::uint8_t> baseline = test_support::EncodeJpegFixture(RgbBlocksJpeg(false));
    const std::vector<std::uint8_t> progressive = test_support::EncodeJpegFixture(RgbBlocksJpeg(true));
    ASSERT_FALSE(progressive.empty());
    // Guards against comparing a file with itself: if the progressive flag had no effect, the
    // pixel comparison below would prove nothing.
    ASSERT_NE(baseline, progressive);
    // Progressive coding changes the order in which the coefficients are stored, not their values,
    // so the two decodings must agree exactly, with no tolerance.
    EXPECT_EQ(filter_host::ReadJpeg(progressive.data(), progressive.size()).pixels,
              filter_host::ReadJpeg(baseline.data(), baseline.size()).pixels);
}

TEST(JpegReader, GrayscaleFillsAllThreeChannels) {
    JpegFixture fixture;
    fixture.width = 32;
    fixture.height = 32;
    fixture.components = 1;
    fixture.colorSpace = JCS_GRAYSCALE;
    // The four blocks have the levels 30 and 180 above 90 and 240, all distinct and within a byte.
    fixture.samples = BlockSamples(32, 32, [](int bx, int by) { return std::vector<int>{30 + 150 * bx + 60 * by}; });
    const std::vector<std::uint8_t> file = test_support::EncodeJpegFixture(fixture);
    ASSERT_FALSE(file.empty());
    const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
    // The tolerance is tighter than for colour, because a single flat gray component goes through
    // no colour conversion or subsampling.
    EXPECT_EQ(CompareToExpected(image, [](int x, int y) {
        const int g = 30 + 150 * (x / 16) + 60 * (y / 16);
        return Rgb{g, g, g};
    }, 2), "");
}

TEST(JpegReader, InvertedCmykBecomesRgb) {
    // Adobe's convention: stored 255 means no ink. Cyan-free, half magenta,
    // no yellow, no black reads as (255, 128, 255); full black as black.
    JpegFixture fixture;
    fixture.width = 32;
    fixture.height = 16;
    fixture.components = 4;
    fixture.colorSpace = JCS_CMYK;
    // With inverted inks, a colour channel is its ink value times the black value over 255. The
    // left block gives 128 * 255 / 255 = 128 for green, and in the right block a black value of 0
    // brings all three channels to 0. A reader that took 255 for full ink would turn the left
    // block black.
    fixture.samples = BlockSamples(32, 16, [](int bx, int) {
        return bx == 0 ? std::vector<int>{255, 128, 255, 255} : std::vector<int>{255, 255, 255, 0};
    });
    const std::vector<std::uint8_t> file = test_support::EncodeJpegFixture(fixture);
    ASSERT_FALSE(file.empty());
    const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
    EXPECT_EQ(CompareToExpected(image, [](int x, int) { return x < 16 ? Rgb{255, 128, 255} : Rgb{0, 0, 0}; }, 3),
              "");
}

TEST(JpegReader, RefusesTruncatedFiles) {
    const std::vector<std::uint8_t> file = filter_host::EncodeJpeg(test_support::RandomPicture(64, 48, 3));
    // The last length drops just the two-byte end marker. libjpeg's stock data sources answer
    // missing data with a warning and an end marker of their own, so the reader has to treat that
    // condition as an error for these cuts to throw.
    for (const std::size_t length : {std::size_t{3}, std::size_t{100}, file.size() / 2, file.size() - 2}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(filter_host::ReadJpeg(file.data(), length), ImageError);
    }
}

TEST(JpegWriter, RoundTripsCloselyInBothModes) {
    const std::vector<std::uint8_t> samples = BlockSamples(48, 32, BlockRgb);
    RgbImage picture(48, 32);
    for (std::int32_t y = 0; y < 32; ++y) {
        for (std::int32_t x = 0; x < 48; ++x) {
            // The samples run from the top row down in red, green, blue order, with no padding,
            // hence (y * 48 + x) * 3. TopDownRow puts them in the right row of the picture, and
            // the three assignments reverse the channels.
            const std::uint8_t* rgb = &samples[static_cast<std::size_t>(y * 48 + x) * 3];
            std::uint8_t* pixel = picture.TopDownRow(y) + 3 * x;
            pixel[0] = rgb[2];
            pixel[1] = rgb[1];
            pixel[2] = rgb[0];
        }
    }
    for (const bool progressive : {false, true}) {
        const std::vector<std::uint8_t> file = filter_host::EncodeJpeg(picture, {95, progressive});
        const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
        // Compares against the picture that was encoded, so the loss allowed is that of one trip
        // through the writer and the reader.
        EXPECT_EQ(CompareToExpected(image, [&](int x, int y) { return PixelAt(picture, x, y); }, 12), "");
    }
}

// Each row of a BMP fixture, padded to four bytes.
std::vector<std::uint8_t> PaddedRows(const std::vector<std::vector<std::uint8_t>>& rows) {
    std::vector<std::uint8_t> bytes;
    for (const std::vector<std::uint8_t>& row : rows) {
        bytes.insert(bytes.end(), row.begin(), row.end());
        // Each row starts at a multiple of four, so rounding up the total pads just the row that
        // was added. Two six-byte rows grow the buffer to 6, 8, 14 and then 16 bytes. A length
        // already divisible by four stays as it is.
        bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    }
    return bytes;
}

// `rows` is in file order and each row holds six bytes, two pixels of blue, green, red. A positive
// `height` makes the first row the bottom one, and a negative one makes it the top.
BmpFixture Bmp24(std::int32_t height, const std::vector<std::vector<std::uint8_t>>& rows) {
    BmpFixture fixture;
    fixture.width = 2;
    fixture.height = height;
    fixture.pixels = PaddedRows(rows);
    return fixture;
}

// Blue-green-red-zero entries: 0 black, 1 red, 2 green, 3 blue.
const std::vector<std::uint8_t> kBmpPalette = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};

// The rows hold packed palette indices in file order, bottom row first. Pixels fill a byte from
// its high bits down, so at 4 bits 0x12 means index 1 and then index 2.
BmpFixture PaletteBmp(std::uint32_t bits, std::vector<std::vector<std::uint8_t>> rows) {
    BmpFixture fixture;
    fixture.width = 2;
    fixture.height = 2;
    fixture.bitsPerPixel = bits;
    fixture.coloursUsed = 4;
    fixture.palette = kBmpPalette;
    fixture.pixels = PaddedRows(rows);
    return fixture;
}

BmpFixture OneBitBmp() {
    // The top two bits of each byte are the two pixels: 0x40 reads as 0, 1 and 0x80 as 1, 0. The
    // bottom row is thus black, red and the top row red, black.
    BmpFixture fixture = PaletteBmp(1, {{0x40}, {0x80}});
    fixture.coloursUsed = 0;  // all two colours
    return fixture;
}

BmpFixture Bmp32(std::uint32_t headerSize, std::uint32_t compression) {
    BmpFixture fixture;
    fixture.headerSize = headerSize;
    fixture.width = 2;
    fixture.height = 2;
    fixture.bitsPerPixel = 32;
    fixture.compression = compression;
    // Compression 3 stands for bit fields, which need masks in red, green, blue order. These
    // describe the same byte layout as an uncompressed 32-bit pixel, so both kinds share the pixel
    // data below.
    if (compression == 3) {
        fixture.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    }
    // Bottom row first: red, green; then blue, white. The fourth byte is junk.
    fixture.pixels = {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9, 255, 255, 255, 9};
    return fixture;
}

// 2 x 2 pixels of 16 bits: bottom row red, green; top row blue, white.
BmpFixture Bmp16(std::uint32_t compression, std::vector<std::uint32_t> masks,
                 const std::vector<std::uint32_t>& bottomUpValues) {
    BmpFixture fixture;
    fixture.width = 2;
    fixture.height = 2;
    fixture.bitsPerPixel = 16;
    fixture.compression = compression;
    fixture.masks = std::move(masks);
    // Each value is stored low byte first, so 0x7C00 becomes 0x00, 0x7C. Two pixels fill four
    // bytes, which leaves no padding to add.
    for (const std::uint32_t value : bottomUpValues) {
        fixture.pixels.push_back(static_cast<std::uint8_t>(value));
        fixture.pixels.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return fixture;
}

// The palette of kBmpPalette in an OS/2 1.x bitmap's three-byte entries.
BmpFixture CoreBmp(std::uint32_t bits, std::vector<std::vector<std::uint8_t>> rows) {
    BmpFixture fixture = PaletteBmp(bits, std::move(rows));
    // A 12-byte header marks the OS/2 1.x form. It has no field for the number of colours, so the
    // count that PaletteBmp set has no place in it.
    fixture.headerSize = 12;
    fixture.palette.clear();
    // Copies bytes 0 to 2 of each four-byte entry and skips the zero, which shrinks the palette
    // from 16 to 12 bytes. The condition stops the loop at the last complete entry.
    for (std::size_t entry = 0; entry + 4 <= kBmpPalette.size(); entry += 4) {
        fixture.palette.insert(fixture.palette.end(), kBmpPalette.begin() + static_cast<std::ptrdiff_t>(entry),
                               kBmpPalette.begin() + static_cast<std::ptrdiff_t>(entry + 3));
    }
    return fixture;
}

const Rgb kBlack{0, 0, 0};
const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kWhite{255, 255, 255};

// Three variants of the same idea recur below: a file's first row is usually its bottom one, so
// the expected colours list the file's second row first. A top-down file is the exception.
struct BmpCase {
    const char* name;
    BmpFixture fixture;
    std::vector<Rgb> expectedTopDown;  // 2 x 2, top row first
};

std::vector<BmpCase> ValidBmpCases() {
    const std::vector<std::vector<std::uint8_t>> redGreenThenBlueWhite = {{0, 0, 255, 0, 255, 0},
                                                                          {255, 0, 0, 255, 255, 255}};
    // In the mid-value case, 16 of 31 gives 131.6 and becomes 132, 32 of 63 gives 129.5 and
    // becomes 130, and 1 of 31 gives 8.2 and becomes 8. Truncating would yield 131 and 129
    // instead. In the 4-4-4-4 case the first three pixels have alpha 0, yet their colours must
    // come through unblended.
    return {
        {"24-bit bottom-up", Bmp24(2, redGreenThenBlueWhite), {kBlue, kWhite, kRed, kGreen}},
        {"24-bit top-down", Bmp24(-2, redGreenThenBlueWhite), {kRed, kGreen, kBlue, kWhite}},
        {"32-bit uncompressed", Bmp32(40, 0), {kBlue, kWhite, kRed, kGreen}},
        {"32-bit bit fields after a BITMAPINFOHEADER", Bmp32(40, 3), {kBlue, kWhite, kRed, kGreen}},
        {"32-bit bit fields in a V4 header", Bmp32(108, 3), {kBlue, kWhite, kRed, kGreen}},
        {"32-bit bit fields in a V5 header", Bmp32(124, 3), {kBlue, kWhite, kRed, kGreen}},
        {"8-bit palette", PaletteBmp(8, {{1, 2}, {3, 0}}), {kBlue, kBlack, kRed, kGreen}},
        {"4-bit palette", PaletteBmp(4, {{0x12}, {0x30}}), {kBlue, kBlack, kRed, kGreen}},
        {"1-bit palette", OneBitBmp(), {kRed, kBlack, kBlack, kRed}},
        {"OS/2 1.x, 8-bit palette of three-byte entries", CoreBmp(8, {{1, 2}, {3, 0}}), {kBlue, kBlack, kRed, kGreen}},
        {"OS/2 1.x, 24-bit", [&] {
             BmpFixture fixture = Bmp24(2, redGreenThenBlueWhite);
             // Bmp24 already has the right pixel bytes, and with 24 bits there is no palette to
             // shorten, so changing the header size is enough.
             fixture.headerSize = 12;
             return fixture;
         }(), {kBlue, kWhite, kRed, kGreen}},
        {"OS/2 2.x, 4-bit palette", [] {
             BmpFixture fixture = PaletteBmp(4, {{0x12}, {0x30}});
             // The 64-byte OS/2 2.x header goes with four-byte palette entries, so the palette of
             // PaletteBmp is kept as it is, unlike in CoreBmp.
             fixture.headerSize = 64;
             return fixture;
         }(), {kBlue, kBlack, kRed, kGreen}},
        {"16-bit, 5-5-5 by default", Bmp16(0, {}, {0x7C00, 0x03E0, 0x001F, 0x7FFF}), {kBlue, kWhite, kRed, kGreen}},
        {"16-bit, 5-6-5 bit fields", Bmp16(3, {0xF800, 0x07E0, 0x001F}, {0xF800, 0x07E0, 0x001F, 0xFFFF}),
         {kBlue, kWhite, kRed, kGreen}},
        {"16-bit, 5-6-5 mid values rounded to the nearest", Bmp16(3, {0xF800, 0x07E0, 0x001F},
                                                                  {16u << 11, 32u << 5, 1, 0}),
         {{0, 0, 8}, kBlack, {132, 0, 0}, {0, 130, 0}}},
        {"16-bit, 4-4-4-4 with alpha bit fields", Bmp16(6, {0x0F00, 0x00F0, 0x000F, 0xF000},
                                                        {0x0F00, 0x00F0, 0x000F, 0xFFFF}),
         {kBlue, kWhite, kRed, kGreen}},
        {"32-bit, 10-10-10 bit fields in a V5 header", [] {
             BmpFixture fixture = Bmp32(124, 3);
             // Ten bits per channel straddle byte boundaries, so the reader must shift and scale
             // by the mask and cannot pick out whole bytes. A full channel of 1023 has to come out
             // as 255.
             fixture.masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
             fixture.pixels.clear();
             for (const std::uint32_t value : {0x3FF00000u, 0x000FFC00u, 0x000003FFu, 0x3FFFFFFFu}) {
                 // Writes the four bytes of the value from the lowest up, as the file stores them:
                 // 0x3FF00000 becomes 00, 00, F0, 3F.
                 for (int shift = 0; shift < 32; shift += 8) {
                     fixture.pixels.push_back(static_cast<std::uint8_t>(value >> shift));
                 }
             }
             return fixture;
         }(), {kBlue, kWhite, kRed, kGreen}},
        {"32-bit, red and blue masks swapped", [] {
             BmpFixture fixture = Bmp32(40, 3);
             // The pixel bytes stay those of Bmp32 and just their meaning changes: what was red
             // now reads as blue and the other way round, while green and white look the same. The
             // masks must therefore be obeyed, not merely checked.
             fixture.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
             return fixture;
         }(), {kRed, kWhite, kBlue, kGreen}},
    };
}

TEST(BmpReader, ReadsEveryHeaderDepthAndRowOrder) {
    for (const BmpCase& testCase : ValidBmpCases()) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> file = test_support::BuildBmpFixture(testCase.fixture);
        const RgbImage image = filter_host::ReadBmp(file.data(), file.size());
        // These assertions also protect the lookup below: `expectedTopDown` has four entries, and
        // a larger image would index past them.
        ASSERT_EQ(image.width, 2);
        ASSERT_EQ(image.height, 2);
        EXPECT_EQ(CompareToExpected(image, [&](int x, int y) { return testCase.expectedTopDown[static_cast<std::size_t>(2 * y + x)]; }), "");
        EXPECT_TRUE(PaddingIsZero(image));
    }
}

TEST(BmpReader, TakingTheFileOverGivesTheSamePixelsWithZeroPadding) {
    for (const BmpCase& testCase : ValidBmpCases()) {
        SCOPED_TRACE(testCase.name);
        // Works on a copy, because the test case is const and the padding is about to be changed.
        BmpFixture fixture = testCase.fixture;
        // 24-bit rows have the same byte layout as the picture's own rows, so this is where
        // padding from a file could slip through into the result. The rows are six bytes of pixels
        // and two of padding, which puts the padding at bytes 6, 7, 14 and 15.
        if (fixture.bitsPerPixel == 24) {
            // Junk in the padding of each two-pixel row, and after the last.
            fixture.pixels[6] = fixture.pixels[7] = fixture.pixels[14] = fixture.pixels[15] = 0xEE;
            fixture.pixels.push_back(0xEE);
        }
        std::vector<std::uint8_t> file = test_support::BuildBmpFixture(fixture);
        const RgbImage copied = filter_host::ReadBmp(file.data(), file.size());
        // This overload receives a buffer of its own to take over. It is built from a copy of the
        // bytes, apart from those the other overload read.
        const RgbImage adopted = filter_host::ReadBmp(filter_host::PixelBytes(file.begin(), file.end()));
        EXPECT_EQ(adopted.width, 2);
        EXPECT_EQ(adopted.height, 2);
        // Compares the whole buffers, so the two overloads must agree on padding and row order as
        // well as on the colours.
        EXPECT_EQ(adopted.pixels, copied.pixels);
        EXPECT_TRUE(PaddingIsZero(adopted));
    }
}

// `spoil` changes a valid 2 x 2, 24-bit fixture in place, and the result must be refused.
struct BadBmpCase {
    const char* name;
    std::function<void(BmpFixture&)> spoil;
};

std::vector<BadBmpCase> BadBmpCases() {
    // Several values are picked to wrap in 32-bit arithmetic. A width of 0x40000000 times 24 bits
    // is 6 * 2^32, whose low 32 bits are 0, so a wrapped row size would look tiny. The offset
    // 0xFFFFFFF0 plus the 16 bytes of pixels also wraps to 0. INT32_MIN has no positive
    // counterpart, so it cannot simply be negated like other top-down heights. Compression 3 means
    // Huffman coding under a 64-byte header, but bit fields under the Windows ones.
    return {
        {"an unknown header size", [](BmpFixture& f) { f.headerSize = 20; }},
        {"zero width", [](BmpFixture& f) { f.width = 0; }},
        {"negative width", [](BmpFixture& f) { f.width = -2; }},
        {"zero height", [](BmpFixture& f) { f.height = 0; }},
        {"the most negative height", [](BmpFixture& f) { f.height = INT32_MIN; }},
        {"dimensions whose product overflows", [](BmpFixture& f) { f.width = 0x7FFFFFFF; f.height = 0x7FFFFFFF; }},
        {"a width whose row size overflows 32 bits", [](BmpFixture& f) { f.width = 0x40000000; f.height = 1; }},
        {"a pixel offset past the end", [](BmpFixture& f) { f.overridePixelOffset = true; f.pixelOffset = 0xFFFFFFF0u; }},
        {"a pixel offset inside the header", [](BmpFixture& f) { f.overridePixelOffset = true; f.pixelOffset = 20; }},
        {"pixel data cut short", [](BmpFixture& f) { f.pixels.resize(f.pixels.size() - 1); }},
        {"two planes", [](BmpFixture& f) { f.planes = 2; }},
        {"15-bit pixels", [](BmpFixture& f) { f.bitsPerPixel = 15; }},
        {"RLE8 with 24-bit pixels", [](BmpFixture& f) { f.compression = 1; }},
        {"OS/2 2.x Huffman coding", [](BmpFixture& f) { f.headerSize = 64; f.bitsPerPixel = 1; f.compression = 3; }},
        {"embedded PNG", [](BmpFixture& f) { f.compression = 5; }},
        {"24-bit with bit fields", [](BmpFixture& f) { f.compression = 3; f.masks = {0xFF0000, 0xFF00, 0xFF}; }},
    };
}

TEST(BmpReader, RefusesMalformedAndUnsupportedFiles) {
    const std::vector<std::vector<std::uint8_t>> rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    for (const BadBmpCase& testCase : BadBmpCases()) {
        SCOPED_TRACE(testCase.name);
        // A fresh fixture for each case keeps one case's damage out of the next.
        BmpFixture fixture = Bmp24(2, rows);
        testCase.spoil(fixture);
        const std::vector<std::uint8_t> file = test_support::BuildBmpFixture(fixture);
        EXPECT_THROW(filter_host::ReadBmp(file.data(), file.size()), ImageError);
        // The overload that takes the buffer over must apply the same checks as the one that reads
        // from a pointer.
        EXPECT_THROW(filter_host::ReadBmp(filter_host::PixelBytes(file.begin(), file.end())), ImageError);
    }
}

TEST(BmpReader, RefusesBadPalettesAndMasks) {
    // With four colours the highest valid index is 3, so the 4 in the bottom row is the first one
    // out of range.
    BmpFixture indexPastPalette = PaletteBmp(8, {{1, 4}, {0, 0}});
    BmpFixture oversizedPalette = PaletteBmp(4, {{0x12}, {0x30}});
    // Four bits can select 16 colours, so 17 is one more than the depth allows.
    oversizedPalette.coloursUsed = 17;
    BmpFixture paletteCutShort = PaletteBmp(8, {{1, 2}, {3, 0}});
    paletteCutShort.coloursUsed = 200;  // runs past the file's end
    BmpFixture splitMask = Bmp32(124, 3);
    // The red mask covers bits 20 to 23 and 28 to 31 with a gap between them, so its bits do not
    // form one contiguous channel value.
    splitMask.masks = {0xF0F00000, 0xFF00, 0xFF};
    // The red mask covers bits 16 to 20, which lie outside a 16-bit pixel.
    BmpFixture maskPastPixel = Bmp16(3, {0x1F0000, 0x07E0, 0x001F}, {0, 0, 0, 0});
    for (const BmpFixture& fixture : {indexPastPalette, oversizedPalette, paletteCutShort, splitMask, maskPastPixel}) {
        const std::vector<std::uint8_t> file = test_support::BuildBmpFixture(fixture);
        EXPECT_THROW(filter_host::ReadBmp(file.data(), file.size()), ImageError);
    }
    const std::vector<std::uint8_t> valid = test_support::BuildBmpFixture(Bmp24(2, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}));
    // Tries each shorter length, from an empty input to one byte short. The final row ends in two
    // padding bytes, so the longest cuts lose no colour data at all and must still be refused.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        EXPECT_THROW(filter_host::ReadBmp(valid.data(), length), ImageError) << "cut to " << length << " bytes";
        EXPECT_THROW(filter_host::ReadBmp(filter_host::PixelBytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length))), ImageError)
            << "cut to " << length << " bytes";
    }
}

// A run-length coded bitmap of the four-colour palette, `width` wide.
BmpFixture RleBmp(std::uint32_t bits, std::int32_t width, std::int32_t height, std::vector<std::uint8_t> data) {
    BmpFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.bitsPerPixel = bits;
    // Compression 1 is RLE8 and 2 is RLE4, so the code always agrees with the depth. The data is
    // stored as given, without PaddedRows, because row ends are part of the coded stream.
    fixture.compression = bits == 8 ? 1 : 2;
    fixture.coloursUsed = 4;
    fixture.palette = kBmpPalette;
    fixture.pixels = std::move(data);
    return fixture;
}

TEST(BmpReader, DecodesRunLengthCodingWithEveryEscape) {
    struct RleCase {
        const char* name;
        BmpFixture fixture;
        std::vector<Rgb> expectedTopDown;
    };
    // A non-zero first byte is a run length. After a zero, 0 ends the row, 1 ends the bitmap, 2
    // moves by the next two bytes, and 3 or more announces that many literal pixels, padded to an
    // even number of bytes. Thus 0, 3, 3, 1, 2, 0 is blue, red, green and a filler, and 0, 2, 1, 0
    // moves one pixel right and no row up. Pixels that nothing writes are expected black, which is
    // also palette entry 0.
    const std::vector<RleCase> cases = {
        {"RLE8: runs, a padded absolute run, a delta, end of line and of bitmap",
         RleBmp(8, 4, 3, {2, 1, 2, 2, 0, 0,            // bottom row: red red green green
                          0, 3, 3, 1, 2, 0, 1, 3, 0, 0,  // blue red green (padded), blue
                          0, 2, 1, 0, 1, 1, 0, 1}),      // skip one, red, and the rest stays black
         {kBlack, kRed, kBlack, kBlack, kBlue, kRed, kGreen, kBlue, kRed, kRed, kGreen, kGreen}},
        {"RLE4: alternating nibbles and an absolute run",
         RleBmp(4, 4, 2, {4, 0x12, 0, 0,                  // red green red green
                          0, 3, 0x31, 0x20, 1, 0x30, 0, 1}),  // blue red green, blue
         {kBlue, kRed, kGreen, kBlue, kRed, kGreen, kRed, kGreen}},
        {"data that stops without its end-of-bitmap marker", RleBmp(8, 2, 2, {2, 3}),
         {kBlack, kBlack, kBlue, kBlue}},
    };
    for (const RleCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> file = test_support::BuildBmpFixture(testCase.fixture);
        const RgbImage image = filter_host::ReadBmp(file.data(), file.size());
        // The cases differ in width, so the lookup into the expected colours uses the fixture's
        // own width where ValidBmpCases can rely on 2.
        const int width = testCase.fixture.width;
        EXPECT_EQ(CompareToExpected(image, [&](int x, int y) {
                      return testCase.expectedTopDown[static_cast<std::size_t>(width * y + x)];
                  }),
                  "");
        EXPECT_TRUE(PaddingIsZero(image));
    }
}

TEST(BmpReader, RefusesRunsAndDeltasPastThePicture) {
    // Each stream oversteps by a small, definite amount: five pixels in a row of four, a move of
    // three rows in a picture of two, or six literals announced with two present. After the row
    // end in the second case, the next pixel belongs to row 1 of a one-row picture. Data may stop
    // between commands, as the decoding test shows, but not inside one.
    const std::vector<std::pair<const char*, BmpFixture>> cases = {
        {"a run past the end of a row", RleBmp(8, 4, 2, {5, 1})},
        {"a run past the last row", RleBmp(8, 2, 1, {2, 1, 0, 0, 1, 1})},
        {"an absolute run past the end of a row", RleBmp(8, 2, 2, {0, 3, 1, 1, 1, 0})},
        {"an RLE4 run past the end of a row", RleBmp(4, 3, 1, {4, 0x11})},
        {"a delta past the right edge", RleBmp(8, 4, 2, {0, 2, 5, 0})},
        {"a delta past the top", RleBmp(8, 4, 2, {0, 2, 0, 3})},
        {"an absolute run cut short", RleBmp(8, 8, 1, {0, 6, 1, 1})},
        {"a delta cut short", RleBmp(8, 4, 2, {0, 2, 1})},
        {"a colour past the palette", RleBmp(8, 4, 2, {1, 9})},
        {"RLE stored top-down", RleBmp(8, 4, -2, {1, 1})},
    };
    for (const auto& [name, fixture] : cases) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> file = test_support::BuildBmpFixture(fixture);
        EXPECT_THROW(filter_host::ReadBmp(file.data(), file.size()), ImageError);
    }
}

TEST(ImageFormats, InputsAreKnownByContentAndOutputsByExtension) {
    const RgbImage picture = test_support::RandomPicture(3, 3, 9);
    // The pointer and the length come from two separate encodings, so this relies on the same
    // picture encoding to the same length each time. Both temporaries live until the decoding is
    // done.
    EXPECT_EQ(filter_host::DecodeImage(filter_host::EncodePng(picture).data(), filter_host::EncodePng(picture).size()).pixels,
              picture.pixels);
    const std::vector<std::uint8_t> bmp = filter_host::EncodeBmp(picture);
    EXPECT_EQ(filter_host::DetectFormat(bmp.data(), bmp.size()), ImageFormat::Bmp);
    const std::vector<std::uint8_t> jpeg = filter_host::EncodeJpeg(picture);
    EXPECT_EQ(filter_host::DetectFormat(jpeg.data(), jpeg.size()), ImageFormat::Jpeg);
    // The text starts with "BM", the signature of a bitmap, so those two letters alone must not be
    // enough for it to decode.
    const std::string text = "BMP? no, text";
    EXPECT_THROW(filter_host::DecodeImage(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ImageError);
    // Empty input must end in the reader's own error, without the null pointer being read.
    EXPECT_THROW(filter_host::DecodeImage(nullptr, 0), ImageError);

    EXPECT_EQ(filter_host::FormatForPath("a/b.PNG"), ImageFormat::Png);
    EXPECT_EQ(filter_host::FormatForPath("b.jpg"), ImageFormat::Jpeg);
    EXPECT_EQ(filter_host::FormatForPath("b.Jpeg"), ImageFormat::Jpeg);
    EXPECT_EQ(filter_host::FormatForPath("b.bmp"), ImageFormat::Bmp);
    // An unknown extension gives an empty optional, not an exception. A bare "png" has no dot and
    // so no extension, and in "b.png.tmp" just the last extension counts. Letter case makes no
    // difference.
    EXPECT_EQ(filter_host::FormatForPath("b.gif"), std::nullopt);
    EXPECT_EQ(filter_host::FormatForPath("png"), std::nullopt);
    EXPECT_EQ(filter_host::FormatForPath("b.png.tmp"), std::nullopt);
}

using FileReadingTest = test_support::ScratchFolderTest;

// A file is read into one buffer of its own size, beyond the few kilobytes
// its header is first read into: asking whether it ends must not cost a
// buffer, and a copy, of twice the file. With threads, a large file is read
// in pieces at once, to the same bytes, whatever its size against the pieces.
TEST_F(FileReadingTest, AFileReadWholeTakesOneBufferOfItsOwnSize) {
    // The bound allowed for small files: a 1 x 1 bitmap is 54 + 4 = 58 bytes, but its buffer may
    // keep the room of the first read.
    constexpr std::size_t kHeaderReadBytes = 8192;
    filter_host::WorkerPool pool(4);
    // The bitmaps range from 58 bytes through about 4.2 and 9.4 million to 12,000,054, so that
    // reading in pieces meets files of quite different lengths.
    const struct {
        std::int32_t width;
        std::int32_t height;
    } sizes[] = {{1, 1}, {300, 300}, {1241, 1127}, {1500, 1400}, {2048, 1531}, {2000, 2000}};
    // A null runner takes the path without threads. Both entries are cast to the same pointer type
    // because the braced list needs one element type.
    for (filter_host::TaskRunner* workers : {static_cast<filter_host::TaskRunner*>(nullptr),
                                             static_cast<filter_host::TaskRunner*>(&pool)}) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (workers != nullptr ? " on threads" : ""));
            const std::vector<std::uint8_t> bmp =
                filter_host::EncodeBmp(test_support::RandomPicture(size.width, size.height, 3));
            const std::string path = Write("picture.bmp", bmp);
            const filter_host::PixelBytes bytes = filter_host::ReadFileBytes(path, workers);
            // The form with four iterators also compares the lengths, so a short or overlong read
            // fails too.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), bmp.begin(), bmp.end()));
            // Checks the capacity and not the size, since a buffer that had been doubled and then
            // trimmed would still show its full allocation here.
            EXPECT_LE(bytes.capacity(), std::max(bmp.size(), kHeaderReadBytes));
        }
    }
}

using FileWritingTest = test_support::ScratchFolderTest;

// The writer says when its caller may free the pixels: after they are coded
// or written, before the file takes its name. Pixels scrambled at that
// moment must change nothing in the file.
TEST_F(FileWritingTest, PixelsAreDoneWithBeforeTheFileIsNamedAndNeverAfterward) {
    for (const ImageFormat format : {ImageFormat::Png, ImageFormat::Bmp, ImageFormat::Jpeg}) {
        SCOPED_TRACE(static_cast<int>(format));
        const RgbImage original = test_support::RandomPicture(37, 23, 5);
        // The reference bytes are made from the untouched original before anything is written, and
        // `picture` is the copy that will be scrambled.
        const std::vector<std::uint8_t> expected = filter_host::EncodeImage(original, format);
        RgbImage picture = original;
        // The format's number goes into the name, so no earlier pass has left a file there and the
        // existence check in the callback is meaningful.
        const std::string path = Path("out" + std::to_string(static_cast<int>(format))).string();
        int calls = 0;
        filter_host::WriteImageFile(path, picture, format, {}, nullptr, [&] {
            ++calls;
            EXPECT_FALSE(std::filesystem::exists(path));
            // Any pixel read after this point would be 0x5A and would make the file differ from
            // `expected`.
            std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{0x5A});
        });
        // The callback must have run exactly once by the time the writer returns. Without this
        // count, a writer that never called it would pass.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(test_support::ReadBytes(path), expected);
    }
}

// With threads, a large file goes out in pieces, the writeback of each
// started behind it: the file must still be the whole encoding, whatever
// its size against the pieces, and whether its headers and pixels come in
// one write or two.
TEST_F(FileWritingTest, ALargeFileIsWrittenWholeWhateverItsSizeAgainstThePieces) {
    // 8 MiB, or 8,388,608 bytes. The bitmap sizes below are placed around it, and the trace
    // message reports how many whole pieces an encoding fills.
    constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
    filter_host::WorkerPool pool(4);
    const struct {
        ImageFormat format;
        std::int32_t width;
        std::int32_t height;
    } cases[] = {
        {ImageFormat::Bmp, 37, 23},      // far below a piece
        {ImageFormat::Bmp, 2048, 1365},  // headers and pixels just under one
        {ImageFormat::Bmp, 2048, 1366},  // just over one
        {ImageFormat::Bmp, 4096, 1366},  // over two
        {ImageFormat::Png, 2048, 1400},  // one write, over one
    };
    for (const auto& testCase : cases) {
        const RgbImage picture = test_support::RandomPicture(testCase.width, testCase.height, 9);
        const std::vector<std::uint8_t> expected = filter_host::EncodeImage(picture, testCase.format);
        for (filter_host::TaskRunner* workers : {static_cast<filter_host::TaskRunner*>(nullptr),
                                                 static_cast<filter_host::TaskRunner*>(&pool)}) {
            SCOPED_TRACE(std::to_string(expected.size()) + " bytes, " + std::to_string(expected.size() / kPieceBytes) +
                         " whole pieces" + (workers != nullptr ? ", on threads" : ""));
            // The name is the same in each pass, so all writes after the first also have to
            // replace an existing file completely.
            const std::string path = Path("large").string();
            filter_host::WriteImageFile(path, picture, testCase.format, {}, workers, nullptr);
            EXPECT_TRUE(test_support::ReadBytes(path) == expected);
        }
    }
}

}  // namespace
