// A second filter module, as a third party would write one against the kit:
// it inverts every byte of the picture.
#include <cstddef>
#include <new>

#include "filter_sdk/filter_base.h"

namespace {

class InvertFilter final : public ConcreteFilter<InvertFilter> {
public:
    FilterId GetFilterId() const noexcept override { return MakeFilterId('I', 'N', 'V', 'T'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        const std::size_t stride = RowStride(width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            for (std::size_t i = 0; i < rowBytes; ++i) {
                dst[y * stride + i] = static_cast<std::uint8_t>(255 - src[y * stride + i]);
            }
        }
        return 1;
    }
};

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) InvertFilter();
}
