#include "fade_oval.h"

#include <cstddef>
#include <cstring>

#include "oval_geometry.h"

namespace oval_fade {
namespace {

// A width or height of 1 puts the centre on the edge, where the distance would
// be 0/0: such an image is copied unchanged.
void CopyRows(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    if (src == dst) {
        return;
    }
    const std::size_t stride = RowStride(width);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * stride;
        std::memcpy(dst + offset, src + offset, rowBytes);
    }
}

void FadeRow(std::int32_t width, std::int64_t halfWidth, double columnDivisor, double rowTerm,
             const std::uint8_t* src, std::uint8_t* dst) {
    for (std::int32_t x = 0; x < width; ++x) {
        const double m = NormalisedDistance(x - halfWidth, columnDivisor, rowTerm);
        const std::uint8_t* in = src + 3 * static_cast<std::size_t>(x);
        std::uint8_t* out = dst + 3 * static_cast<std::size_t>(x);
        if (m < kKeptLimit) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        } else if (m > kWhiteLimit) {
            out[0] = out[1] = out[2] = 255;
        } else {
            const std::int32_t weight = BandWeight(m);
            out[0] = BlendTowardsWhite(in[0], weight);
            out[1] = BlendTowardsWhite(in[1], weight);
            out[2] = BlendTowardsWhite(in[2], weight);
        }
    }
}

}  // namespace

void FadeOval(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    if (width == 1 || height == 1) {
        CopyRows(width, height, src, dst);
        return;
    }
    const std::size_t stride = RowStride(width);
    const std::int64_t halfWidth = width / 2;
    const std::int64_t halfHeight = height / 2;
    const double columnDivisor = ColumnDivisor(halfWidth);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * stride;
        FadeRow(width, halfWidth, columnDivisor, RowTerm(y - halfHeight, halfHeight), src + offset,
                dst + offset);
    }
}

}  // namespace oval_fade
