/*
 * Computes the fade one pixel at a time, with no state kept between pixels. Fade finds each
 * pixel's normalised squared distance from the centre, then copies it, whitens it or blends it by
 * BandWeight. TouchedBytes gives the extent that such a pass covers, leaving out the padding after
 * the last row.
 */
#include "oval_fade_reference.h"

#include <cmath>

#include "filter_sdk/filter.h"

namespace reference {

std::size_t TouchedBytes(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(height - 1) * RowStride(width) + 3 * static_cast<std::size_t>(width);
}

std::int32_t BandWeight(double m) {
    const float k = 6.283184f;
    // At m = 1 the argument is 0.25 * 6.283184, about 1.5708, where the sine peaks, so weights run
    // from 0 to 65536. nearbyint follows the current rounding mode, by default ties to even.
    const double scaled = std::sin((m - 0.75) * static_cast<double>(k)) * 65536.0;
    return static_cast<std::int32_t>(std::nearbyint(scaled));
}

void Fade(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const std::int64_t hw = width / 2;
    const std::int64_t hh = height / 2;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::size_t at =
                static_cast<std::size_t>(y) * RowStride(width) + 3 * static_cast<std::size_t>(x);
            const std::uint8_t* in = src + at;
            std::uint8_t* out = dst + at;
            // Half of 1 is 0, so the distance below would divide by zero.
            if (width == 1 || height == 1) {
                for (int c = 0; c < 3; ++c) {
                    out[c] = in[c];
                }
                continue;
            }
            const std::int64_t dy = y - hh;
            const std::int64_t dx = x - hw;
            // The narrowing to float here and in `a` is part of the definition: it can move m
            // across a threshold and change a pixel.
            const float v = static_cast<float>(static_cast<double>(dy * dy) / static_cast<double>(hh * hh));
            const float a = static_cast<float>(hw * hw);
            const double m = static_cast<double>(dx * dx) / static_cast<double>(a) + static_cast<double>(v);
            if (m < 0.75) {
                for (int c = 0; c < 3; ++c) {
                    out[c] = in[c];
                }
            } else if (m > 1.0) {
                for (int c = 0; c < 3; ++c) {
                    out[c] = 255;
                }
            } else {
                // Both limits land here and join up: weight 0 keeps p, 65536 gives 255.
                const std::int32_t w = BandWeight(m);
                for (int c = 0; c < 3; ++c) {
                    const std::int32_t p = in[c];
                    out[c] = static_cast<std::uint8_t>((p + (((255 - p) * w) >> 16)) & 0xFF);
                }
            }
        }
    }
}

}  // namespace reference
