// What the fuzz targets of the picture readers share: the limits they read
// with, and the promise that the bound on what is read of an input never
// refuses one that decodes.
#ifndef FUZZ_READER_FUZZING_H
#define FUZZ_READER_FUZZING_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image.h"
#include "input_bounds.h"

namespace fuzzing {

// Small enough that no input makes a reader allocate past the fuzzer's
// memory limit, large enough for every seed.
inline filter_host::ReadLimits ReaderLimits() {
    filter_host::ReadLimits limits;
    limits.maxSide = 4096;
    limits.maxPixels = std::uint64_t{1} << 22;
    return limits;
}

// Aborts when the bound on what is read of an input refuses one that
// `decoded`, or stops short of it.
inline void HoldToTheInputBound(const std::uint8_t* data, std::size_t size, const filter_host::ReadLimits& limits,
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

}  // namespace fuzzing

#endif
