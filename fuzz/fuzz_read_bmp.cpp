// libFuzzer entry point for the BMP reader: any input must either decode or
// throw ImageError, never crash or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bmp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small enough that no input makes the reader allocate past the
    // fuzzer's memory limit, large enough for every seed.
    filter_host::ReadLimits limits;
    limits.maxSide = 4096;
    limits.maxPixels = std::uint64_t{1} << 22;
    try {
        filter_host::ReadBmp(data, size, limits);
    } catch (const filter_host::ImageError&) {
    }
    // The reader that takes the file over has its own path for bottom-up
    // 24-bit files.
    try {
        filter_host::ReadBmp(std::vector<std::uint8_t>(data, data + size), limits);
    } catch (const filter_host::ImageError&) {
    }
    return 0;
}
