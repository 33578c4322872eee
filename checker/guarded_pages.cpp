/*
 * Builds a buffer inside a mapping of its own: the whole range is mapped without access, then all
 * but its first and last page are opened for reading and writing. Each platform supplies the same
 * four helpers, which the class calls without knowing which system it is on. The destructor
 * releases the mapping as a whole.
 */
#include "guarded_pages.h"

#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace filter_check {
namespace {

#if defined(_WIN32)

std::size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

std::uint8_t* MapInaccessible(std::size_t bytes) {
    void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<std::uint8_t*>(memory);
}

void AllowAccess(std::uint8_t* pages, std::size_t bytes) {
    DWORD previous = 0;
    if (!VirtualProtect(pages, bytes, PAGE_READWRITE, &previous)) {
        throw std::bad_alloc();
    }
}

// MEM_RELEASE requires a size of zero and frees the whole reservation, so the size goes unused.
void Unmap(std::uint8_t* memory, std::size_t) {
    VirtualFree(memory, 0, MEM_RELEASE);
}

#else

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::uint8_t* MapInaccessible(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<std::uint8_t*>(memory);
}

void AllowAccess(std::uint8_t* pages, std::size_t bytes) {
    if (mprotect(pages, bytes, PROT_READ | PROT_WRITE) != 0) {
        throw std::bad_alloc();
    }
}

void Unmap(std::uint8_t* memory, std::size_t bytes) {
    munmap(memory, bytes);
}

#endif

}  // namespace

GuardedPages::GuardedPages(std::size_t bytes, Against side) {
    const std::size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2 data pages, 4 with the
    // guards.
    const std::size_t dataPages = bytes == 0 ? 1 : (bytes + page - 1) / page;
    mappedBytes = (dataPages + 2) * page;
    mapping = MapInaccessible(mappedBytes);
    std::uint8_t* firstDataPage = mapping + page;
    AllowAccess(firstDataPage, dataPages * page);
    // For those 5000 bytes the trailing start is 8192 - 5000 = 3192 bytes into the data pages, so
    // its alignment depends on the size.
    start = side == Against::Leading ? firstDataPage : firstDataPage + dataPages * page - bytes;
}

GuardedPages::~GuardedPages() {
    Unmap(mapping, mappedBytes);
}

}  // namespace filter_check
