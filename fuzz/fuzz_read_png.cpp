// libFuzzer entry point for the PNG reader: any input must either decode or
// throw ImageError, never crash or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "png_codec.h"
#include "reader_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const filter_host::ReadLimits limits = fuzzing::ReaderLimits();
    bool decoded = false;
    try {
        filter_host::ReadPng(data, size, limits);
        decoded = true;
    } catch (const filter_host::ImageError&) {
    }
    fuzzing::HoldToTheInputBound(data, size, limits, decoded);
    return 0;
}
