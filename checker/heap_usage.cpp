#include "heap_usage.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FILTER_CHECK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FILTER_CHECK_ADDRESS_SANITIZER 1
#endif

#if defined(_WIN32)
#include <malloc.h>
#elif defined(FILTER_CHECK_ADDRESS_SANITIZER)
#include <cstddef>
// From the sanitizer runtime; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace filter_check {

#if defined(_WIN32)

// The heap of the C runtime DLL that the checker and MinGW-built modules
// share. The system's own heaps are left out: the loader keeps some memory
// for every load of a DLL.
std::uint64_t HeapBytesInUse() {
    std::uint64_t inUse = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK) {
        if (entry._useflag == _USEDENTRY) {
            inUse += entry._size;
        }
    }
    return inUse;
}

#elif defined(FILTER_CHECK_ADDRESS_SANITIZER)

// AddressSanitizer replaces the allocator, and its quarantine would hide
// released memory from the C library's figures.
std::uint64_t HeapBytesInUse() {
    return __sanitizer_get_current_allocated_bytes();
}

#else

std::uint64_t HeapBytesInUse() {
    return mallinfo2().uordblks;
}

#endif

}  // namespace filter_check
