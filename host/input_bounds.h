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
#include "image_formats.h"

namespace filter_host {

// Bytes read before anything is decided: enough for every format's
// signature, a PNG's header chunk and a bitmap's headers.
constexpr std::size_t kInputHeadBytes = 4096;

// Reads the first `size` bytes of an input, `ended` when they are all of
// it. Throws ImageError when they are no file of a format known, or when the
// picture they state lies beyond `limits`, so that such an input fails
// before the rest of it is read.
InputHeader ReadInputHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits = {});

}  // namespace filter_host

#endif
