// Runs an implementation of the effect on buffers that each end right before an
// inaccessible page, out of place and in place, and compares with the
// reference: any read or write past the last pixel of the last row faults.
#ifndef TESTS_SUPPORT_GUARDED_FADE_CHECK_H
#define TESTS_SUPPORT_GUARDED_FADE_CHECK_H

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "guarded_buffer.h"
#include "test_image.h"

namespace test_support {

// `fade(width, height, src, dst)` runs the implementation under test.
template <typename Fade>
void ExpectNothingTouchedPastTheLastPixel(const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                          std::uint32_t seed, Fade fade) {
    std::mt19937 random(seed);
    for (auto [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        TestImage source(width, height);
        source.FillRandom(random);
        const std::size_t touched = reference::TouchedBytes(width, height);
        GuardedBuffer guardedSource(touched);
        GuardedBuffer guardedDestination(touched);
        std::memcpy(guardedSource.Data(), source.bytes.data(), touched);
        std::memset(guardedDestination.Data(), kUntouchedSentinel, touched);

        fade(width, height, guardedSource.Data(), guardedDestination.Data());
        TestImage expected = ReferenceResult(source, TestImage(width, height));
        EXPECT_EQ(std::memcmp(guardedDestination.Data(), expected.bytes.data(), touched), 0) << "out of place";

        fade(width, height, guardedSource.Data(), guardedSource.Data());
        expected = ReferenceResult(source, source);
        EXPECT_EQ(std::memcmp(guardedSource.Data(), expected.bytes.data(), touched), 0) << "in place";
    }
}

}  // namespace test_support

#endif
