// Anonymous mappings, which the kernel hands out zeroed, page by page as
// they are first written.
#include "zeroed_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace filter_host {

ZeroedPages::ZeroedPages(std::size_t bytes) : size(bytes) {
    void* mapped = mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    memory = static_cast<std::uint8_t*>(mapped);
}

ZeroedPages::~ZeroedPages() {
    if (memory != nullptr) {
        munmap(memory, std::max<std::size_t>(size, 1));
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
