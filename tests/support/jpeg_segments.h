// JPEG marker segments built byte by byte, for tests that lay out a file's
// header by hand.
#ifndef TESTS_SUPPORT_JPEG_SEGMENTS_H
#define TESTS_SUPPORT_JPEG_SEGMENTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// The segment of `marker` holding `data`, its length field counting itself.
// Built by copies into a vector of its final size: GCC 12 misreads the
// bounds of an insert after a four-byte initializer list.
inline std::vector<std::uint8_t> Segment(std::uint8_t marker, const std::vector<std::uint8_t>& data) {
    const std::size_t length = data.size() + 2;
    std::vector<std::uint8_t> segment(data.size() + 4);
    segment[0] = 0xFF;
    segment[1] = marker;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), segment.begin() + 4);
    return segment;
}

}  // namespace test_support

#endif
