// Source and destination buffers of one picture in the layout of Apply, the
// source filled with random bytes.
#ifndef BENCH_BENCH_PICTURE_H
#define BENCH_BENCH_PICTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "oval_fade_reference.h"

namespace bench {

struct Picture {
    std::int32_t width;
    std::int32_t height;
    std::size_t bytes;
    std::vector<std::uint8_t> src;
    std::vector<std::uint8_t> dst;

    Picture(std::int32_t pictureWidth, std::int32_t pictureHeight)
        : width(pictureWidth),
          height(pictureHeight),
          bytes(reference::TouchedBytes(pictureWidth, pictureHeight)),
          src(bytes),
          dst(bytes, 0) {
        // xorshift64: fast enough for hundreds of megabytes, and random
        // enough that no byte value or run favours a path.
        std::uint64_t state = 0x9E3779B97F4A7C15u;
        for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(src.data() + i, &state, 8);
        }
    }
};

}  // namespace bench

#endif
