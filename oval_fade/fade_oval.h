#ifndef OVAL_FADE_FADE_OVAL_H
#define OVAL_FADE_FADE_OVAL_H

#include <cstdint>

namespace oval_fade {

// Writes the faded image of `src` into `dst`, both in the 24-bit row layout of
// Filter::Apply. Requires width > 0, height > 0 and non-null buffers; `src`
// may equal `dst`.
void FadeOval(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst);

}  // namespace oval_fade

#endif
