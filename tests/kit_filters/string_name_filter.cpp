// Keeps the picture as it is; its ID comes from a std::string long enough to
// live on the heap, assembled and trimmed when the object is made.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "filter_sdk/filter_base.h"

namespace {

class StringNameFilter final : public ConcreteFilter<StringNameFilter> {
public:
    StringNameFilter() : name(std::string(40, ' ') + "COPY, a filter that keeps every byte") {
        name.erase(0, name.find_first_not_of(' '));
        name.resize(4);
    }

    FilterId GetFilterId() const noexcept override {
        return MakeFilterId(name[0], name[1], name[2], name[3]);
    }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        const std::size_t stride = RowStride(width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            std::memmove(dst + y * stride, src + y * stride, rowBytes);
        }
        return 1;
    }

private:
    std::string name;
};

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) StringNameFilter();
}
