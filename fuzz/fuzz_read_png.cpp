// libFuzzer entry point for the PNG reader: any input must either decode or
// throw ImageError, never crash or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "input_bounds.h"
#include "png_codec.h"

namespace {

// The bound on what is read of an input must never refuse one that decodes.
void HoldToTheInputBound(const std::uint8_t* data, std::size_t size, const filter_host::ReadLimits& limits,
                         bool decoded) {
    try {
        const filter_host::InputHeader header = filter_host::ReadInputHeader(data, size, true, limits);
        if (decoded && (!header.complete || size > header.largestFile)) {
            std::abort();
        }
    } catch (const filter_host::ImageError&) {
        if (decoded) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small enough that no input makes the reader allocate past the
    // fuzzer's memory limit, large enough for every seed.
    filter_host::ReadLimits limits;
    limits.maxSide = 4096;
    limits.maxPixels = std::uint64_t{1} << 22;
    bool decoded = false;
    try {
        filter_host::ReadPng(data, size, limits);
        decoded = true;
    } catch (const filter_host::ImageError&) {
    }
    HoldToTheInputBound(data, size, limits, decoded);
    return 0;
}
