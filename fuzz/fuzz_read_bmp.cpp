// libFuzzer entry point for the BMP reader: any input must either decode or
// throw ImageError, never crash or read outside the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bmp_codec.h"
#include "reader_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const filter_host::ReadLimits limits = fuzzing::ReaderLimits();
    try {
        filter_host::ReadBmp(data, size, limits);
    } catch (const filter_host::ImageError&) {
    }
    // The reader that takes the file over has its own path for bottom-up
    // 24-bit files.
    try {
        filter_host::ReadBmp(filter_host::PixelBytes(data, data + size), limits);
    } catch (const filter_host::ImageError&) {
    }
    // The rows that the bitmap-to-bitmap route copies where they lie, found
    // from the head of the file alone, must lie inside the file, and only
    // in a file the reader reads.
    const std::size_t headSize = std::min<std::size_t>(size, 4096);
    const std::optional<filter_host::StoredBmpPixels> stored =
        filter_host::FindStoredBmpPixels(data, headSize, size, limits);
    if (stored) {
        const std::uint64_t pixelBytes =
            filter_host::RowStride(stored->width) * static_cast<std::uint64_t>(stored->height);
        if (stored->offset > size || pixelBytes > size - stored->offset) {
            std::abort();
        }
        filter_host::ReadBmp(data, size, limits);  // throws, and so fails the run, if it refuses the file
    }
    return 0;
}
