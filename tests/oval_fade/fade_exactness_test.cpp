// The module's effect against the reference, byte for byte, over many sizes
// and contents, out of place and in place. Every comparison covers the whole
// buffer, so a write to row padding or past the last pixel fails too; the
// source holds other values there than the destination, so a copy of them
// fails as well.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "guarded_fade_check.h"
#include "oval_fade_filter.h"
#include "oval_fade_reference.h"
#include "test_image.h"

namespace {

using test_support::FirstDifference;
using test_support::ReferenceResult;
using test_support::TestImage;

enum class Content { Random, Black, White, Mid };

TestImage MakeSource(std::int32_t width, std::int32_t height, Content content, std::mt19937& random) {
    TestImage image(width, height);
    switch (content) {
        case Content::Random: image.FillRandom(random); break;
        case Content::Black: image.FillUniform(0); break;
        case Content::White: image.FillUniform(255); break;
        case Content::Mid: image.FillUniform(128); break;
    }
    return image;
}

// Applies the filter out of place and in place and compares both results with
// the reference.
void ExpectMatchesReference(std::int32_t width, std::int32_t height, Content content, std::mt19937& random) {
    SCOPED_TRACE(testing::Message() << width << "x" << height << " content " << static_cast<int>(content));
    const OvalFadeFilter filter;
    const TestImage source = MakeSource(width, height, content, random);

    TestImage destination(width, height);
    const TestImage expected = ReferenceResult(source, destination);
    EXPECT_EQ(filter.Apply(width, height, source.bytes.data(), destination.bytes.data(), 0), 1);
    EXPECT_EQ(FirstDifference(expected, destination.bytes), "") << "out of place";

    TestImage inPlace = source;
    const TestImage expectedInPlace = ReferenceResult(source, source);
    EXPECT_EQ(filter.Apply(width, height, inPlace.bytes.data(), inPlace.bytes.data(), 0), 1);
    EXPECT_EQ(FirstDifference(expectedInPlace, inPlace.bytes), "") << "in place";
}

TEST(FadeExactness, EverySizeUpTo32By32) {
    std::mt19937 random(1);
    for (std::int32_t height = 1; height <= 32; ++height) {
        for (std::int32_t width = 1; width <= 32; ++width) {
            ExpectMatchesReference(width, height, Content::Random, random);
        }
    }
}

TEST(FadeExactness, RandomSizesAndContents) {
    std::mt19937 random(2);
    std::uniform_int_distribution<std::int32_t> side(1, 600);
    std::uniform_int_distribution<int> content(0, 3);
    for (int i = 0; i < 300; ++i) {
        const std::int32_t width = side(random);
        const std::int32_t height = side(random);
        ExpectMatchesReference(width, height, static_cast<Content>(content(random)), random);
    }
}

TEST(FadeExactness, ThinImages) {
    std::mt19937 random(3);
    for (std::int32_t length : {2, 3, 4, 5, 63, 64, 65, 1000, 4097}) {
        for (std::int32_t thickness : {1, 2, 3}) {
            ExpectMatchesReference(length, thickness, Content::Random, random);
            ExpectMatchesReference(thickness, length, Content::Random, random);
        }
    }
}

// A half-size past 46340 squares beyond 32 bits; the formulas still define
// the result. In the middle row of a wide image of height 3 the kept span is
// centred, while the rows above and below lie on or beyond the ellipse.
TEST(FadeExactness, SidesWhoseSquaresExceed32Bits) {
    std::mt19937 random(4);
    for (std::int32_t length : {92682, 92683, 200000, 200001}) {
        ExpectMatchesReference(length, 3, Content::Random, random);
        ExpectMatchesReference(3, length, Content::Random, random);
    }
    const std::int32_t width = 200000;
    TestImage image(width, 3);
    image.FillUniform(0);
    const OvalFadeFilter filter;
    filter.Apply(width, 3, image.bytes.data(), image.bytes.data(), 0);
    for (std::int32_t x = 0; x < width; ++x) {
        ASSERT_EQ(image.Pixel(x, 0)[0], 255) << x;
        ASSERT_EQ(image.Pixel(x, 2)[0], 255) << x;
    }
    EXPECT_EQ(image.Pixel(width / 2, 1)[0], 0);
    EXPECT_EQ(image.Pixel(width / 2 + 86602, 1)[0], 0);   // 86602 / 100000 < sqrt(0.75)
    EXPECT_EQ(image.Pixel(width / 2 - 90000, 1)[0], 93);  // m = 0.81 gives the weight 24125
    EXPECT_EQ(image.Pixel(0, 1)[0], 255);
}

// Bytes worked out apart from the C++ by tests/reference/large_side_values.py
// (Python's doubles, float roundings through struct, a 200-bit sine), at
// pixels where squares kept unrounded, as x87 excess precision keeps them,
// give a weight one off and so another faded byte. The reference and the
// module must both give these bytes, or every comparison between the two
// proves nothing at these sizes.
TEST(FadeExactness, ReferenceAgreesWithValuesWorkedOutApart) {
    struct Case {
        std::int32_t width, height, x, y;
        std::int32_t weight;  // for the reader; the byte below follows from it
        std::uint8_t source, faded;
    };
    const Case cases[] = {
        {92682, 3, 2664, 1, 50056, 1, 195},    // squares past 2^31: unrounded, weight 50055 and 194
        {92682, 3, 504, 1, 64932, 38, 253},    // 64931 and 252
        {8195, 3, 42, 1, 64999, 11, 253},      // squares past 2^24: 64998 and 252
        {8195, 3, 254, 1, 47732, 82, 208},     // 47731 and 207
        {3, 92682, 1, 1360, 61257, 10, 239},   // the row term: 61256 and 238
        {3, 20001, 1, 934, 28618, 26, 125},    // 28619 and 126
        {3, 200001, 1, 989, 65036, 124, 254},  // 65035 and 253
    };
    const OvalFadeFilter filter;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y << ", weight "
                                        << c.weight);
        TestImage source(c.width, c.height);
        source.FillUniform(c.source);
        TestImage byReference(c.width, c.height);
        reference::Fade(c.width, c.height, source.bytes.data(), byReference.bytes.data());
        EXPECT_EQ(byReference.Pixel(c.x, c.y)[0], c.faded) << "reference";
        TestImage byModule(c.width, c.height);
        filter.Apply(c.width, c.height, source.bytes.data(), byModule.bytes.data(), 0);
        EXPECT_EQ(byModule.Pixel(c.x, c.y)[0], c.faded) << "module";
    }
}

// Source and destination each end right before an inaccessible page: any read
// or write past the last pixel of the last row faults.
TEST(FadeExactness, TouchesNothingPastTheLastPixel) {
    const OvalFadeFilter filter;
    test_support::ExpectNothingTouchedPastTheLastPixel(
        {{1, 1}, {2, 2}, {3, 3}, {1, 9}, {9, 1}, {5, 7}, {13, 9}, {24, 17}, {101, 3}, {3, 101}, {333, 41}}, 5,
        [&filter](std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
            filter.Apply(width, height, src, dst, 0);
        });
}

}  // namespace
