// Source and destination buffers of one picture in the layout of Apply, the
// source filled with random bytes.
#ifndef BENCH_BENCH_PICTURE_H
#define BENCH_BENCH_PICTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "oval_fade_reference.h"

namespace bench {

// Bytes that start on a page boundary. memcpy's speed on this machine
// depends on where its source and destination lie within their pages (by a
// quarter at 1920x1080, and fourfold at 8192x8192 with the destination 64
// bytes further into its page than the source), so every picture's buffers
// lie alike instead of wherever the allocator puts them: both at the same
// place in their pages, as large blocks from malloc do.
class PageAlignedBytes {
public:
    PageAlignedBytes(std::size_t bytes, std::uint8_t value) : storage_(bytes + kPage, value) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + (kPage - address % kPage) % kPage;
    }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }

private:
    static constexpr std::size_t kPage = 4096;
    std::vector<std::uint8_t> storage_;
    std::uint8_t* data_;
};

struct Picture {
    std::int32_t width;
    std::int32_t height;
    std::size_t bytes;
    PageAlignedBytes src;
    PageAlignedBytes dst;

    Picture(std::int32_t pictureWidth, std::int32_t pictureHeight)
        : width(pictureWidth),
          height(pictureHeight),
          bytes(reference::TouchedBytes(pictureWidth, pictureHeight)),
          src(bytes, 0),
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
