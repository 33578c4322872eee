// How many bytes of an input are worth reading. The header, read first,
// names the format and the picture's size; no picture of that size within
// the read limits needs more than a bounded number of bytes, so an endless
// or absurdly long input is refused as soon as it passes that bound,
// instead of filling memory first.
#ifndef HOST_INPUT_BOUNDS_H
#define HOST_INPUT_BOUNDS_H

#include <cstddef>
#include <cstdint>

#include "image.h"

namespace filter_host {

// Bytes read before anything is decided: enough for every format's
// signature, a PNG's header chunk and a bitmap's headers.
constexpr std::size_t kInputHeadBytes = 4096;

// What an input's first bytes say about it.
struct InputHeader {
    // False while the header lies beyond the bytes given (a JPEG's frame
    // header after long EXIF, say): read on and ask again.
    bool complete = false;
    // The most bytes a file of this picture may hold: where the header says
    // no size, room for headers and metadata alone (the decoder then says
    // what is wrong).
    std::uint64_t largestFile = 0;
};

// Reads the first `size` bytes of an input, `ended` when they are all of
// it. Throws ImageError when they are no PNG, JPEG or BMP file, or when the
// picture they state lies beyond `limits`, so that such an input fails
// before the rest of it is read.
InputHeader ReadInputHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits = {});

}  // namespace filter_host

#endif
