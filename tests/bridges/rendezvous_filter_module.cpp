// A filter module that shows whether two calls of Apply run at once: each
// call waits up to five seconds for a second call to arrive, and paints the
// picture white when one did, black when none came. A host that serialises
// its calls (a bridge that holds a lock while the filter runs) gets black.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "filter_sdk/filter_base.h"

namespace {

struct Meeting {
    std::mutex lock;
    std::condition_variable arrival;
    int arrived = 0;
};

Meeting& TheMeeting() {
    static Meeting meeting;
    return meeting;
}

bool MetAnotherCall() {
    Meeting& meeting = TheMeeting();
    std::unique_lock<std::mutex> held(meeting.lock);
    ++meeting.arrived;
    meeting.arrival.notify_all();
    return meeting.arrival.wait_for(held, std::chrono::seconds(5), [&meeting] { return meeting.arrived >= 2; });
}

class RendezvousFilter final : public ConcreteFilter<RendezvousFilter> {
public:
    FilterId GetFilterId() const noexcept override { return MakeFilterId('M', 'E', 'E', 'T'); }

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t /* extra: reserved */) const noexcept override {
        if (width <= 0 || height <= 0 || src == nullptr || dst == nullptr) {
            return 1;
        }
        const int paint = MetAnotherCall() ? 255 : 0;
        for (std::int32_t y = 0; y < height; ++y) {
            std::memset(dst + static_cast<std::size_t>(y) * RowStride(width), paint, 3 * static_cast<std::size_t>(width));
        }
        return 1;
    }
};

}  // namespace

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) RendezvousFilter();
}
