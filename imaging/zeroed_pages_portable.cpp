// Zeroed memory from the C library, which on most systems maps a large
// block afresh; its pages come as they are first written.
#include "zeroed_pages.h"

#include <cstdlib>
#include <new>

namespace filter_host {

ZeroedPages::ZeroedPages(std::size_t bytes)
    : memory(static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1))), size(bytes) {
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
}

ZeroedPages::ZeroedPages(std::size_t bytes, HugePages) : ZeroedPages(bytes) {}

ZeroedPages::~ZeroedPages() {
    std::free(memory);
}

void ZeroedPages::Prefault(std::size_t, std::size_t) const {}

void ZeroedPages::Release(std::size_t, std::size_t) const {}

}  // namespace filter_host
