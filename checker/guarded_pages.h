// Memory with an inaccessible page on each side, so that a read or write just
// before or just after a buffer faults at once.
#ifndef CHECKER_GUARDED_PAGES_H
#define CHECKER_GUARDED_PAGES_H

#include <cstddef>
#include <cstdint>

namespace filter_check {

class GuardedPages {
public:
    // Where the buffer sits between the guards: against the leading guard
    // (an access before the first byte faults) or the trailing one (an access
    // after the last byte faults).
    enum class Against { Leading, Trailing };

    GuardedPages(std::size_t bytes, Against side);
    ~GuardedPages();
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    std::uint8_t* Data() { return start; }

private:
    std::size_t mappedBytes = 0;
    std::uint8_t* mapping = nullptr;
    std::uint8_t* start = nullptr;
};

}  // namespace filter_check

#endif
