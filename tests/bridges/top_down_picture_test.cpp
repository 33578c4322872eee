// ApplyTopDown held to a plain reference: the picture's rows turned over and
// their pixels reordered one byte at a time, the same filter applied, and the
// result turned back, for every kind of target a bridge hands it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "filter_sdk/filter_base.h"
#include "top_down_picture.h"

namespace {

using filter_bridges::ApplyTopDown;
using filter_bridges::ChannelOrder;
using filter_bridges::ConstTopDownPixels;
using filter_bridges::PixelLayout;
using filter_bridges::TopDownPixels;

// Each byte gains an amount of its row (from the bottom), column, channel and
// the picture's size, so that any byte out of place shows; it also fails the
// test if it ever sees a row's padding or is handed rows of another stride.
class WhereEveryByteWent final : public ConcreteFilter<WhereEveryByteWent> {
public:
    FilterId GetFilterId() const noexcept override { return MakeFilterId('T', 'E', 'S', 'T'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t) const noexcept override {
        // The filter is never told a stride: it works out its own with RowStride, three bytes a
        // pixel rounded up to a multiple of four. At width 5 a row takes 16 bytes, 15 of pixels
        // and one of padding, so rows packed any other way go wrong from the second row on.
        const std::size_t stride = RowStride(width);
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::int32_t x = 0; x < width; ++x) {
                for (std::int32_t channel = 0; channel < 3; ++channel) {
                    const std::size_t at = static_cast<std::size_t>(y) * stride + 3 * static_cast<std::size_t>(x) +
                                           static_cast<std::size_t>(channel);
                    // Each output byte depends only on the input byte at the same index, so src
                    // and dst may be one buffer. The sum wraps modulo 256.
                    dst[at] = static_cast<std::uint8_t>(src[at] + Offset(width, height, y, x, channel));
                }
            }
        }
        return 1;
    }

    static std::uint8_t Offset(std::int32_t width, std::int32_t height, std::int32_t y, std::int32_t x,
                               std::int32_t channel) {
        // The cast keeps the low byte. In a 5x3 picture, row 1, column 2, channel 0 gives 131 + 58
        // + 0 + 35 + 9 = 233, and channel 1 beside it gives 304, which wraps to 48.
        return static_cast<std::uint8_t>(y * 131 + x * 29 + channel * 71 + width * 7 + height * 3);
    }
};

std::vector<std::uint8_t> Noise(std::size_t bytes, std::uint32_t seed) {
    std::vector<std::uint8_t> noise(bytes);
    for (std::uint8_t& byte : noise) {
        // Unsigned arithmetic wraps, so a given seed yields the same bytes on every run and a
        // failure can be repeated. The top byte is taken because the low bits of such a generator
        // repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return noise;
}

// What the filter makes of pixel (x, y) (top-down) channel `colour` (0 red,
// 1 green, 2 blue), from the formula alone: row y is the filter's row
// height - 1 - y, and its channel 0 is blue.
std::uint8_t Expected(std::uint8_t value, int width, int height, int x, int y, int colour) {
    // For a red value of 10 at the top left of a 5x3 picture, the filter's row is 2 and its
    // channel 2: 262 + 0 + 142 + 35 + 9 = 448, which wraps to 192, so 202 is expected.
    return static_cast<std::uint8_t>(value + WhereEveryByteWent::Offset(width, height, height - 1 - y, x, 2 - colour));
}

struct Case {
    int width;
    int height;
};

// The tuple holds width, height and channel order, in the order in which Combine lists its value
// sets below.
class TopDownPicture : public testing::TestWithParam<std::tuple<int, int, ChannelOrder>> {};

// Target kinds: apart with the filter's stride (the target is the working
// buffer), apart with a wider stride, the source itself with either stride,
// and the source shifted by a row or by a pixel within one allocation.
TEST_P(TopDownPicture, EveryTargetGetsTheReferencesPixels) {
    const int width = std::get<0>(GetParam());
    const int height = std::get<1>(GetParam());
    const ChannelOrder order = std::get<2>(GetParam());
    const WhereEveryByteWent filter;
    const std::size_t tight = 3 * static_cast<std::size_t>(width);
    const std::size_t filterStride = RowStride(width);
    // Blue sits at 2 - redAt and green at byte 1 in both orders, so this one index describes the
    // whole pixel.
    const int redAt = order == ChannelOrder::Rgb ? 0 : 2;

    // At width 5 these are 15, 16 and 20 bytes. The first two coincide when the width is a
    // multiple of four; the third never equals the filter's stride, whose padding is at most three
    // bytes.
    for (const std::size_t stride : {tight, filterStride, tight + 5}) {
        const std::vector<std::uint8_t> original = Noise(stride * static_cast<std::size_t>(height) + 64, 7u);
        // Results are compared with `original`, not with the source buffer, because the in-place
        // and shifted calls overwrite their source. The two strides are separate since source and
        // target rows may differ in length. A failed ASSERT leaves only this lambda, so the
        // remaining targets are still tried.
        const auto check = [&](const std::uint8_t* result, std::size_t resultStride, const char* kind) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    for (int colour = 0; colour < 3; ++colour) {
                        const int byte = colour == 1 ? 1 : (colour == 0 ? redAt : 2 - redAt);
                        const std::size_t at = static_cast<std::size_t>(y) * stride + 3 * static_cast<std::size_t>(x) +
                                               static_cast<std::size_t>(byte);
                        const std::size_t resultAt = static_cast<std::size_t>(y) * resultStride +
                                                     3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(byte);
                        ASSERT_EQ(result[resultAt], Expected(original[at], width, height, x, y, colour))
                            << kind << ", stride " << stride << ", x " << x << ", y " << y << ", colour " << colour;
                    }
                }
            }
        };
        const ConstTopDownPixels source{original.data(), stride};

        for (const std::size_t targetStride : {filterStride, tight + 7}) {
            // The fill value marks bytes that no call should write; the loop after the check looks
            // for it between each row's last pixel and the next row.
            std::vector<std::uint8_t> target(targetStride * static_cast<std::size_t>(height) + 16, 0xA5);
            ApplyTopDown(filter, width, height, source, TopDownPixels{target.data(), targetStride}, order);
            check(target.data(), targetStride, "apart");
            for (int y = 0; y < height; ++y) {
                for (std::size_t at = tight; at < targetStride; ++at) {
                    ASSERT_EQ(target[static_cast<std::size_t>(y) * targetStride + at], 0xA5) << "padding of row " << y;
                }
            }
        }

        std::vector<std::uint8_t> inPlace = original;
        ApplyTopDown(filter, width, height, ConstTopDownPixels{inPlace.data(), stride},
                     TopDownPixels{inPlace.data(), stride}, order);
        check(inPlace.data(), stride, "in place");

        // A shift of one byte is tried as well: it puts the two pictures out of step within a
        // pixel, so a colour of one lies on a different colour of the other.
        for (const std::size_t shift : {stride, std::size_t{3}, std::size_t{1}}) {
            std::vector<std::uint8_t> shared(original.size() + 2 * shift);
            std::copy(original.begin(), original.end(), shared.begin() + static_cast<std::ptrdiff_t>(shift));
            const ConstTopDownPixels shiftedSource{shared.data() + shift, stride};
            // The target starts before the source. With a shift of one row, target row y lies on
            // source row y - 1.
            ApplyTopDown(filter, width, height, shiftedSource, TopDownPixels{shared.data(), stride}, order);
            check(shared.data(), stride, "shifted down");
            // The call above overwrote the buffer, so the source is laid down again, now at the
            // start. The target then lies after it: with a shift of one row, writing target row 0
            // destroys source row 1, which must have been read by then.
            std::copy(original.begin(), original.end(), shared.begin());
            ApplyTopDown(filter, width, height, ConstTopDownPixels{shared.data(), stride},
                         TopDownPixels{shared.data() + shift, stride}, order);
            check(shared.data() + shift, stride, "shifted up");
        }
    }
}

// Widths of every remainder modulo 4 (padding) and modulo 5 (the five-pixel
// steps of the fast exchange and its tail), heights odd and even.
INSTANTIATE_TEST_SUITE_P(Sizes, TopDownPicture,
                         testing::Combine(testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 31, 33, 100),
                                          testing::Values(1, 2, 3, 7),
                                          testing::Values(ChannelOrder::Rgb, ChannelOrder::Bgr)));

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct LayoutCase {
    const char* name;
    PixelLayout layout;
};

class TopDownLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(TopDownLayout, TheFilterGetsTheColoursAndTheOtherBytesStay) {
    const PixelLayout layout = GetParam().layout;
    const WhereEveryByteWent filter;
    for (const auto [width, height] : {Case{1, 1}, Case{5, 3}, Case{7, 4}, Case{33, 9}}) {
        // Three spare bytes a row keep the stride from being a whole number of four-byte pixels:
        // RGBA at width 5 gives 23.
        const std::size_t stride = layout.bytes * static_cast<std::size_t>(width) + 3;
        const std::vector<std::uint8_t> original = Noise(stride * static_cast<std::size_t>(height), 11u);
        std::vector<std::uint8_t> apart(original.size(), 0x5A);
        std::vector<std::uint8_t> inPlace = original;
        ApplyTopDown(filter, width, height, ConstTopDownPixels{original.data(), stride},
                     TopDownPixels{apart.data(), stride}, layout);
        ApplyTopDown(filter, width, height, ConstTopDownPixels{inPlace.data(), stride},
                     TopDownPixels{inPlace.data(), stride}, layout);
        for (const std::vector<std::uint8_t>* result : {&apart, &inPlace}) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::size_t pixel = static_cast<std::size_t>(y) * stride + layout.bytes * static_cast<std::size_t>(x);
                    const std::size_t colours[3] = {layout.red, layout.green, layout.blue};
                    for (std::size_t byte = 0; byte < layout.bytes; ++byte) {
                        // A byte that is none of the three colours must equal the source's, in the
                        // separate target too. There it has to be copied across, since leaving the
                        // 0x5A fill in place would fail.
                        std::uint8_t expected = original[pixel + byte];
                        for (int colour = 0; colour < 3; ++colour) {
                            if (colours[colour] == byte) {
                                expected = Expected(original[pixel + byte], width, height, x, y, colour);
                            }
                        }
                        ASSERT_EQ((*result)[pixel + byte], expected) << width << "x" << height << " x " << x << " y " << y;
                    }
                }
            }
        }
    }
}

// The three-byte layouts have no other byte to keep. GBR, with red at 2, green at 0 and blue at 1,
// is neither of the two plain channel orders, so exchanging the outer bytes is not enough for it.
INSTANTIATE_TEST_SUITE_P(Layouts, TopDownLayout,
                         testing::Values(LayoutCase{"RGBA", {4, 0, 1, 2}}, LayoutCase{"ARGB", {4, 1, 2, 3}},
                                         LayoutCase{"BGRx", {4, 2, 1, 0}}, LayoutCase{"xBGR", {4, 3, 2, 1}},
                                         LayoutCase{"RGB", {3, 0, 1, 2}}, LayoutCase{"GBR", {3, 2, 0, 1}}),
                         [](const testing::TestParamInfo<LayoutCase>& layoutCase) { return layoutCase.param.name; });

// The target begins one four-byte pixel into the source, and the four extra bytes of the buffer
// make room for that. The call taking a PixelLayout must throw here, whereas the one taking a
// ChannelOrder has to handle such shifts.
TEST(TopDownLayout, ATargetOverlappingItsSourceOtherwiseIsRefused) {
    const WhereEveryByteWent filter;
    std::vector<std::uint8_t> shared(4 * 4 * 3 + 4, 1);
    EXPECT_THROW(ApplyTopDown(filter, 4, 3, ConstTopDownPixels{shared.data(), 16},
                              TopDownPixels{shared.data() + 4, 16}, PixelLayout{4, 0, 1, 2}),
                 std::invalid_argument);
}

// One call has no width and the other no height, and between them they cover both the ChannelOrder
// and the PixelLayout forms.
TEST(TopDownPicture, AnEmptyPictureTouchesNothing) {
    const WhereEveryByteWent filter;
    std::vector<std::uint8_t> bytes(12, 9);
    ApplyTopDown(filter, 0, 4, ConstTopDownPixels{bytes.data(), 3}, TopDownPixels{bytes.data(), 3}, ChannelOrder::Rgb);
    ApplyTopDown(filter, 4, 0, ConstTopDownPixels{bytes.data(), 12}, TopDownPixels{bytes.data(), 12},
                 PixelLayout{3, 0, 1, 2});
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(12, 9));
}

}  // namespace
