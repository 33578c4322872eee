// Worked examples of the effect, stated by hand: small images with their
// expected pixels, the band weights at sample distances, and row strides.
// Both the module and the reference are held to them, so the reference is
// itself checked against numbers that do not come from running code.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "oval_fade_filter.h"
#include "oval_geometry.h"
#include "test_image.h"

namespace {

using test_support::TestImage;
using Rows = std::vector<std::vector<int>>;

// One worked image: a source whose channels all hold `fill`, and the picture it must turn into. A
// single number can stand for a pixel because the source is grey and the three channels are
// treated alike, which ChannelRows checks.
struct SampleImage {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::uint8_t fill;
    Rows expected;  // one channel value per pixel, row 0 first
};

// A pixel's m is dx * dx / (hw * hw) + dy * dy / (hh * hh), measured from (hw, hh), the halves of
// the sides rounded down. Below 0.75 the pixel is kept, above 1 it is white, and between it is
// blended. In the 4x4 image column 0 has dx = -2, so m is at least 4 / 4 = 1, while column 3 has
// dx = 1: only the first row and column turn white.
const std::vector<SampleImage>& SampleImages() {
    // Blended values can be worked out by hand. In the 9x9 image the pixel at x = 2, y = 1 has m =
    // 4 / 16 + 9 / 16 = 0.8125 and a weight of 25080, so 40 becomes 40 + ((215 * 25080) >> 16) =
    // 40 + 82 = 122.
    static const std::vector<SampleImage> samples = {
        {"4x4 black: first row and column on the ellipse", 4, 4, 0,
         {{255, 255, 255, 255}, {255, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}}},
        {"5x5 black: the outer ring turns white", 5, 5, 0,
         {{255, 255, 255, 255, 255},
          {255, 0, 0, 0, 255},
          {255, 0, 0, 0, 255},
          {255, 0, 0, 0, 255},
          {255, 255, 255, 255, 255}}},
        {"7x3 grey", 7, 3, 100,
         {{255, 255, 255, 255, 255, 255, 255},
          {255, 100, 100, 100, 100, 100, 255},
          {255, 255, 255, 255, 255, 255, 255}}},
        {"9x9 dark: a blended pixel in rows 1, 2, 6 and 7", 9, 9, 40,
         {{255, 255, 255, 255, 255, 255, 255, 255, 255},
          {255, 255, 122, 40, 40, 40, 122, 255, 255},
          {255, 122, 40, 40, 40, 40, 40, 122, 255},
          {255, 40, 40, 40, 40, 40, 40, 40, 255},
          {255, 40, 40, 40, 40, 40, 40, 40, 255},
          {255, 40, 40, 40, 40, 40, 40, 40, 255},
          {255, 122, 40, 40, 40, 40, 40, 122, 255},
          {255, 255, 122, 40, 40, 40, 122, 255, 255},
          {255, 255, 255, 255, 255, 255, 255, 255, 255}}},
        {"2x2 black", 2, 2, 0, {{255, 255}, {255, 0}}},
        {"1x3 is copied", 1, 3, 100, {{100}, {100}, {100}}},
        {"3x1 is copied", 3, 1, 100, {{100, 100, 100}}},
    };
    return samples;
}

Rows ChannelRows(TestImage& image) {
    Rows rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        for (std::int32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* pixel = image.Pixel(x, y);
            // A mismatch is recorded without ending the test, so the remaining pixels are still
            // read and the row comparison still runs, on the first channel.
            EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]) << "channels differ at " << x << "," << y;
            // Kept as int so that a failed comparison prints numbers, not characters.
            rows[static_cast<std::size_t>(y)].push_back(pixel[0]);
        }
    }
    return rows;
}

TEST(FadeSamples, SmallImagesGiveTheStatedPixels) {
    const OvalFadeFilter filter;
    for (const SampleImage& sample : SampleImages()) {
        SCOPED_TRACE(sample.name);
        TestImage source(sample.width, sample.height);
        source.FillUniform(sample.fill);

        // The module and the reference each write to an image of their own, so neither can pass on
        // pixels the other left behind.
        TestImage moduleResult(sample.width, sample.height);
        EXPECT_EQ(filter.Apply(sample.width, sample.height, source.bytes.data(), moduleResult.bytes.data(), 0), 1);
        EXPECT_EQ(ChannelRows(moduleResult), sample.expected) << "module";

        TestImage referenceResult(sample.width, sample.height);
        reference::Fade(sample.width, sample.height, source.bytes.data(), referenceResult.bytes.data());
        EXPECT_EQ(ChannelRows(referenceResult), sample.expected) << "reference";
    }
}

TEST(FadeSamples, DegenerateCallsWriteNothingAndReturnOne) {
    const OvalFadeFilter filter;
    // A 4x4 image has a stride of 12 and takes 48 bytes, so it fits in these 64. In the two 4x4
    // calls the null pointer is therefore the only thing wrong.
    std::vector<std::uint8_t> source(64, 7);
    struct Call {
        std::int32_t width;
        std::int32_t height;
        bool nullSource;
        bool nullDestination;
    };
    for (const Call& call : std::vector<Call>{{0, 4, false, false},
                                              {4, 0, false, false},
                                              {-1, 4, false, false},
                                              {4, -3, false, false},
                                              {INT_MIN, INT_MIN, false, false},
                                              {0, 0, false, false},
                                              {4, 4, true, false},
                                              {4, 4, false, true}}) {
        SCOPED_TRACE(testing::Message() << call.width << "x" << call.height << " null src " << call.nullSource
                                        << " null dst " << call.nullDestination);
        std::vector<std::uint8_t> destination(64, test_support::kUntouchedSentinel);
        // The whole buffer is compared afterwards, so a single stray byte shows. When the
        // destination passed is null, this buffer is not handed over at all and stays equal
        // trivially.
        const std::vector<std::uint8_t> before = destination;
        EXPECT_EQ(filter.Apply(call.width, call.height, call.nullSource ? nullptr : source.data(),
                               call.nullDestination ? nullptr : destination.data(), 12345),
                  1);
        EXPECT_EQ(destination, before);
    }
}

TEST(FadeSamples, BandWeightsAtSampleDistances) {
    struct Sample {
        double m;
        std::int32_t weight;
        int blackBecomes;
    };
    for (const Sample& sample : std::vector<Sample>{{0.8, 20252, 78},
                                                    {0.85, 38521, 149},
                                                    {0.875, 46341, 180},
                                                    {0.9, 53020, 206},
                                                    {0.95, 62328, 242},
                                                    {0.75, 0, 0},
                                                    {1.0, 65536, 255}}) {
        SCOPED_TRACE(sample.m);
        // The weight is the sine, scaled by 65536 and rounded. For m = 0.8 the sine is about
        // 0.30902, which gives 20251.7 and so 20252.
        EXPECT_EQ(oval_fade::BandWeight(sample.m), sample.weight);
        EXPECT_EQ(reference::BandWeight(sample.m), sample.weight);
        // The blend drops the fraction where the weight is rounded: (255 * 20252) >> 16 is 78,
        // although the quotient is about 78.8. At 65536 black becomes exactly 255.
        EXPECT_EQ(oval_fade::BlendTowardsWhite(0, sample.weight), sample.blackBecomes);
        // White has no distance left to go, so no weight may change it.
        EXPECT_EQ(oval_fade::BlendTowardsWhite(255, sample.weight), 255);
    }
}

TEST(FadeSamples, RoundingOfWeightsIsHalfToEven) {
    // Exact halves go to the even neighbour, so 0.5 and 2.5 go down and 1.5 goes up. The values
    // just beside 2.5 show that only a true tie follows this rule.
    EXPECT_EQ(oval_fade::RoundHalfToEven(0.5), 0);
    EXPECT_EQ(oval_fade::RoundHalfToEven(1.5), 2);
    EXPECT_EQ(oval_fade::RoundHalfToEven(2.5), 2);
    EXPECT_EQ(oval_fade::RoundHalfToEven(2.5000000001), 3);
    EXPECT_EQ(oval_fade::RoundHalfToEven(2.4999999999), 2);
    EXPECT_EQ(oval_fade::RoundHalfToEven(65535.5), 65536);
    EXPECT_EQ(oval_fade::RoundHalfToEven(0.0), 0);
}

TEST(FadeSamples, RowStrides) {
    for (auto [width, stride] : std::vector<std::pair<std::int32_t, std::size_t>>{
             {-7, 0}, {0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {10, 32}, {13, 40}}) {
        // A row is three bytes a pixel, rounded up to a multiple of four: width 5 takes 15 bytes
        // and gets 16, width 4 takes 12 and needs no padding. Widths of zero and below give 0.
        EXPECT_EQ(RowStride(width), stride) << width;
    }
    // The stride of the widest image does not fit 32 bits.
    if (sizeof(std::size_t) >= 8) {
        // 3 * 2147483647 is 6442450941, rounded up to 6442450944.
        EXPECT_EQ(static_cast<std::uint64_t>(RowStride(INT_MAX)), 6442450944u);
    }
}

}  // namespace
