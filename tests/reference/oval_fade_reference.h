// The oval fade written the plain way, pixel by pixel, straight from its
// definition. Every fast path of the module is held to it byte for byte.
#ifndef TESTS_REFERENCE_OVAL_FADE_REFERENCE_H
#define TESTS_REFERENCE_OVAL_FADE_REFERENCE_H

#include <cstddef>
#include <cstdint>

namespace reference {

// Bytes of a buffer that the effect may touch: (height - 1) * stride + 3 * width.
std::size_t TouchedBytes(std::int32_t width, std::int32_t height);

// The band weight for a normalised squared distance m in [0.75, 1].
std::int32_t BandWeight(double m);

// Writes the faded image of `src` into `dst`; `src` may equal `dst`.
void Fade(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst);

}  // namespace reference

#endif
