// Pixel buffers for tests: the exact row layout of Filter::Apply, with the
// bytes the effect must not touch filled with a sentinel so that any write to
// them shows.
#ifndef TESTS_SUPPORT_TEST_IMAGE_H
#define TESTS_SUPPORT_TEST_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filter_sdk/filter.h"
#include "oval_fade_reference.h"

namespace test_support {

constexpr std::uint8_t kUntouchedSentinel = 0xA5;
// What a source holds outside its pixels where the destination holds the
// sentinel, so that copying those bytes shows too.
constexpr std::uint8_t kSourceOutside = 0x3C;
// Bytes past the last row's pixels that every test buffer carries, so that a
// write past the end changes a byte the comparison sees.
constexpr std::size_t kTrailingBytes = 16;

struct TestImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;  // touched bytes, then kTrailingBytes more

    TestImage(std::int32_t imageWidth, std::int32_t imageHeight)
        : width(imageWidth),
          height(imageHeight),
          bytes(reference::TouchedBytes(imageWidth, imageHeight) + kTrailingBytes, kUntouchedSentinel) {}

    std::size_t Stride() const { return RowStride(width); }
    std::uint8_t* Pixel(std::int32_t x, std::int32_t y) {
        return bytes.data() + static_cast<std::size_t>(y) * Stride() + 3 * static_cast<std::size_t>(x);
    }

    // Filling makes an image a source: every channel of every pixel set, and
    // the bytes outside the pixels to kSourceOutside, where a destination
    // keeps the sentinel.
    void FillUniform(std::uint8_t value) {
        ForEachPixelByte([value](std::uint8_t& byte) { byte = value; });
        FillOutsidePixels(kSourceOutside);
    }

    // Row padding and trailing bytes set to `value`; pixels keep theirs.
    void FillOutsidePixels(std::uint8_t value) {
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        const std::size_t stride = Stride();
        const std::size_t touched = reference::TouchedBytes(width, height);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i >= touched || i % stride >= rowBytes) {
                bytes[i] = value;
            }
        }
    }

    void FillRandom(std::mt19937& random) {
        std::uniform_int_distribution<int> byteValue(0, 255);
        ForEachPixelByte([&](std::uint8_t& byte) { byte = static_cast<std::uint8_t>(byteValue(random)); });
        FillOutsidePixels(kSourceOutside);
    }

    template <typename Visit>
    void ForEachPixelByte(Visit visit) {
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(width); ++i) {
                visit(Pixel(0, y)[i]);
            }
        }
    }
};

// Where two buffers of one layout first differ, as "x, y, channel", or "" when
// they are equal. Bytes outside the pixels are named as padding or trailing.
inline std::string FirstDifference(const TestImage& expected, const std::vector<std::uint8_t>& actual) {
    if (expected.bytes.size() != actual.size()) {
        return "buffer sizes differ";
    }
    const std::size_t stride = expected.Stride();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (expected.bytes[i] == actual[i]) {
            continue;
        }
        const std::string values =
            ": expected " + std::to_string(expected.bytes[i]) + ", got " + std::to_string(actual[i]);
        const std::size_t row = i / stride;
        const std::size_t column = i % stride;
        if (row >= static_cast<std::size_t>(expected.height)) {
            return "trailing byte " + std::to_string(i) + values;
        }
        if (column >= 3 * static_cast<std::size_t>(expected.width)) {
            return "padding byte " + std::to_string(column) + " of row " + std::to_string(row) + values;
        }
        return "pixel x=" + std::to_string(column / 3) + " y=" + std::to_string(row) + " channel " +
               std::to_string(column % 3) + values;
    }
    return "";
}

// The reference's result for `source`, laid over a copy of `background` (the
// destination as it was before the effect ran).
inline TestImage ReferenceResult(const TestImage& source, const TestImage& background) {
    TestImage expected = background;
    reference::Fade(source.width, source.height, source.bytes.data(), expected.bytes.data());
    return expected;
}

}  // namespace test_support

#endif
