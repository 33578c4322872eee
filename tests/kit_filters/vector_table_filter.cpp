// Inverts every byte through a 256-entry table held in a std::vector, built
// when the object is made.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "filter_sdk/filter_base.h"

namespace {

// The constructor builds the table and Apply only reads it, so one object can filter any number of
// pictures without rebuilding it. CreateInstance makes the object that carries the table.
class VectorTableFilter final : public ConcreteFilter<VectorTableFilter> {
public:
    VectorTableFilter() {
        table.reserve(256);
        // Counting down leaves 255 - i at index i: 255 goes in first, at index 0, so a source byte
        // of 10 becomes 245.
        for (int value = 255; value >= 0; --value) {
            table.push_back(static_cast<std::uint8_t>(value));
        }
    }

    FilterId GetFilterId() const noexcept override { return MakeFilterId('V', 'E', 'C', 'T'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        const std::size_t stride = RowStride(width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            for (std::size_t i = 0; i < rowBytes; ++i) {
                // A byte cannot exceed 255, so the index stays within the 256 entries. Each byte
                // is read before its own place is written, so src and dst may be the same picture.
                dst[y * stride + i] = table[src[y * stride + i]];
            }
        }
        return 1;
    }

private:
    std::vector<std::uint8_t> table;
};

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) VectorTableFilter();
}
