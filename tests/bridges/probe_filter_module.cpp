// A filter module whose result tells where every byte went: each byte of the
// 24-bit rows gains an amount that depends on its row (counted from the
// bottom, as the rows arrive), its column, its channel and the picture's
// size. A bridge that turns the rows, exchanges the channels, pads the rows
// or passes the sizes in any way but the contract's gives other pixels than
// filter-host does with this module.
//
// Built with PROBE_LOGS_CREATIONS, CreateInstance also appends the process's
// ID to the file named by PROBE_CREATIONS_LOG, so that a test sees how often
// and where filter objects are made.
#include <cstddef>
#include <cstdint>
#include <new>

#if PROBE_LOGS_CREATIONS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

#include "filter_sdk/filter_base.h"

namespace {

std::uint8_t Offset(std::int32_t width, std::int32_t height, std::int32_t row, std::int32_t column,
                    std::int32_t channel) {
    const std::uint32_t mixed = static_cast<std::uint32_t>(row) * 131u + static_cast<std::uint32_t>(column) * 29u +
                                static_cast<std::uint32_t>(channel) * 71u + static_cast<std::uint32_t>(width) * 7u +
                                static_cast<std::uint32_t>(height) * 3u;
    return static_cast<std::uint8_t>(mixed);
}

class ProbeFilter final : public ConcreteFilter<ProbeFilter> {
public:
    FilterId GetFilterId() const noexcept override { return MakeFilterId('P', 'R', 'O', 'B'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t /* extra: reserved */) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const std::size_t stride = RowStride(width);
        for (std::int32_t y = 0; y < height; ++y) {
            const std::size_t rowStart = static_cast<std::size_t>(y) * stride;
            for (std::int32_t x = 0; x < width; ++x) {
                for (std::int32_t channel = 0; channel < 3; ++channel) {
                    const std::size_t at = rowStart + 3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(channel);
                    dst[at] = static_cast<std::uint8_t>(src[at] + Offset(width, height, y, x, channel));
                }
            }
        }
        return 1;
    }
};

#if PROBE_LOGS_CREATIONS
void LogCreation() {
    const char* log = std::getenv("PROBE_CREATIONS_LOG");
    if (log == nullptr) {
        return;
    }
    if (std::FILE* file = std::fopen(log, "a")) {
        std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
        std::fclose(file);
    }
}
#endif

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
#if PROBE_LOGS_CREATIONS
    LogCreation();
#endif
    return new (std::nothrow) ProbeFilter();
}
