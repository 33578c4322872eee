// Swaps blue and red through a row buffer owned by a std::unique_ptr to an
// array, with the source channel of each output channel in an array and a
// flag in an over-aligned object, so that the throwing, nothrow, array and
// aligned allocation functions are all used.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "filter_sdk/filter_base.h"

namespace {

struct alignas(64) Settings {
    bool swapBlueAndRed = true;
};

class OwnedBufferFilter final : public ConcreteFilter<OwnedBufferFilter> {
public:
    OwnedBufferFilter() : settings(std::make_unique<Settings>()), source(std::make_unique<std::size_t[]>(3)) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            source[channel] = settings->swapBlueAndRed ? 2 - channel : channel;
        }
    }

    FilterId GetFilterId() const noexcept override { return MakeFilterId('S', 'W', 'A', 'P'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        const std::size_t stride = RowStride(width);
        // A row buffer, so that a picture filtered in place reads its input whole.
        const std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
        if (!row) {
            return 0;
        }
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            std::memcpy(row.get(), src + y * stride, rowBytes);
            for (std::size_t x = 0; x < rowBytes; x += 3) {
                for (std::size_t channel = 0; channel < 3; ++channel) {
                    dst[y * stride + x + channel] = row[x + source[channel]];
                }
            }
        }
        return 1;
    }

private:
    std::unique_ptr<Settings> settings;
    std::unique_ptr<std::size_t[]> source;
};

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) OwnedBufferFilter();
}
