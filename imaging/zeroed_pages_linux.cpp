// Anonymous mappings, which the kernel hands out zeroed, page by page as
// they are first written.
#include "zeroed_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace filter_host {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uint8_t* MapAnonymous(std::size_t bytes) {
    void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<std::uint8_t*>(address);
}

}  // namespace

ZeroedPages::ZeroedPages(std::size_t bytes)
    : memory(MapAnonymous(std::max<std::size_t>(bytes, 1))), size(bytes), mapped(std::max<std::size_t>(bytes, 1)) {}

// Huge pages only cover whole aligned 2 MiB stretches: the mapping is taken
// a huge page longer and trimmed to start on one.
ZeroedPages::ZeroedPages(std::size_t bytes, HugePages) : ZeroedPages() {
    if (bytes < kHugePage) {
        *this = ZeroedPages(bytes);
        return;
    }
    const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    std::uint8_t* taken = MapAnonymous(whole + kHugePage);
    const auto at = reinterpret_cast<std::uintptr_t>(taken);
    std::uint8_t* aligned = taken + ((kHugePage - at % kHugePage) % kHugePage);
    if (aligned > taken) {
        munmap(taken, static_cast<std::size_t>(aligned - taken));
    }
    const std::size_t tail = static_cast<std::size_t>(taken + whole + kHugePage - (aligned + whole));
    if (tail > 0) {
        munmap(aligned + whole, tail);
    }
    madvise(aligned, whole, MADV_HUGEPAGE);
    memory = aligned;
    size = bytes;
    mapped = whole;
}

ZeroedPages::~ZeroedPages() {
    if (memory != nullptr) {
        munmap(memory, mapped);
    }
}

void ZeroedPages::Prefault(std::size_t from, std::size_t to) const {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t start = from / page * page;
    const std::size_t end = std::min(size, to);
    if (end > start) {
        // Kernels before 5.14 refuse it; the writer then faults the pages itself.
        madvise(memory + start, end - start, MADV_POPULATE_WRITE);
    }
}

void ZeroedPages::Release(std::size_t from, std::size_t to) const {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t start = (from + page - 1) / page * page;
    const std::size_t end = std::min(size, to) / page * page;
    if (end > start) {
        madvise(memory + start, end - start, MADV_DONTNEED);
    }
}

}  // namespace filter_host
