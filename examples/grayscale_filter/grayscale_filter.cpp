// A second filter module: every pixel becomes the gray of its luma. It relies
// on what the SDK states about the buffers: three bytes a pixel in the order
// blue, green, red, and rows RowStride(width) bytes apart whose padding it
// must neither read nor write.
#include <cstddef>
#include <cstdint>
#include <new>

#include "filter_sdk/filter_base.h"

namespace {

// The Rec. 601 luma, in 8-bit fixed point: 0.114 B + 0.587 G + 0.299 R.
std::uint8_t Luma(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    return static_cast<std::uint8_t>((29 * blue + 150 * green + 77 * red + 128) >> 8);
}

// ConcreteFilter<Self> supplies the ID-list text, the separator search and,
// on Windows, the destructor slot; a filter writes GetFilterId and Apply.
class GrayscaleFilter final : public ConcreteFilter<GrayscaleFilter> {
public:
    FilterId GetFilterId() const noexcept override { return MakeFilterId('G', 'R', 'A', 'Y'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t /* extra: reserved */) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;  // nothing to do, and still success
        }
        const std::size_t stride = RowStride(width);
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* from = src + static_cast<std::size_t>(y) * stride;
            std::uint8_t* to = dst + static_cast<std::size_t>(y) * stride;
            // Each pixel is read whole before it is written: in place is safe.
            for (std::int32_t x = 0; x < width; ++x, from += 3, to += 3) {
                const std::uint8_t gray = Luma(from[0], from[1], from[2]);
                to[0] = gray;
                to[1] = gray;
                to[2] = gray;
            }
        }
        return 1;
    }
};

}  // namespace

// Each call a new object, or null when memory runs out: nothing may throw
// across the module boundary.
FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) GrayscaleFilter();
}
