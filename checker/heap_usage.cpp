#include "heap_usage.h"

#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FILTER_CHECK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FILTER_CHECK_ADDRESS_SANITIZER 1
#endif

#if defined(_WIN32)
#include <windows.h>
#elif defined(FILTER_CHECK_ADDRESS_SANITIZER)
#include <cstddef>
// From the sanitizer runtime; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace filter_check {

#if defined(_WIN32)

// Every heap of the process: the C runtime a module links may keep its own.
std::uint64_t HeapBytesInUse() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    std::uint64_t inUse = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                inUse += entry.cbData;
            }
        }
        HeapUnlock(heap);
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
