// Memory taken from the system in whole pages, which reads as zero until
// written: a large array that must start zeroed costs no zeroing pass, and
// its pages are spent only as far as it is written.
#ifndef IMAGING_ZEROED_PAGES_H
#define IMAGING_ZEROED_PAGES_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace filter_host {

class ZeroedPages {
public:
    // Asks for huge pages where the system grants them to a block this
    // large: faulted in, and handed back, 512 times less often. Where the
    // kernel must first compact memory to find them, taking them may stall;
    // for memory written through at once, not for memory a lying header
    // may never fill.
    struct HugePages {};

    ZeroedPages() = default;
    // Throws std::bad_alloc when the system has no room for `bytes`.
    explicit ZeroedPages(std::size_t bytes);
    ZeroedPages(std::size_t bytes, HugePages);
    ~ZeroedPages();
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;
    ZeroedPages(ZeroedPages&& other) noexcept { Swap(other); }
    ZeroedPages& operator=(ZeroedPages&& other) noexcept {
        ZeroedPages gone(std::move(other));
        Swap(gone);
        return *this;
    }

    std::uint8_t* Data() const { return memory; }
    std::size_t Size() const { return size; }

    // Has the system supply the pages of [from, to) (clipped to the size)
    // without a byte being touched, so that other threads may write the
    // memory meanwhile: done on spare cores ahead of the writer, the cost
    // of each page's first use leaves the writer's path. Where the system
    // cannot, the pages come as they are first written, as they would
    // anyway.
    void Prefault(std::size_t from, std::size_t to) const;

    // Hands the whole pages within [from, to) back to the system, which
    // then reads as zero again; for memory nobody reads any more, so that
    // handing it back happens where it costs nobody time. Where the system
    // cannot, the pages go back with the rest.
    void Release(std::size_t from, std::size_t to) const;

private:
    void Swap(ZeroedPages& other) noexcept {
        std::swap(memory, other.memory);
        std::swap(size, other.size);
        std::swap(mapped, other.mapped);
    }

    std::uint8_t* memory = nullptr;
    std::size_t size = 0;
    std::size_t mapped = 0;  // what the system holds for it, from `memory` on
};

}  // namespace filter_host

#endif
