#include "memory_in_use.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FILTER_CHECK_SANITIZER_ALLOCATOR 1
#endif
#if __has_feature(thread_sanitizer)
#define FILTER_CHECK_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FILTER_CHECK_SANITIZER_ALLOCATOR 1
#endif
#if defined(__SANITIZE_THREAD__)
#define FILTER_CHECK_THREAD_SANITIZER 1
#endif

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <cerrno>
#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if !defined(_WIN32) && defined(FILTER_CHECK_SANITIZER_ALLOCATOR)
// From the sanitizer runtime; GCC installs no header that declares them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

#if !defined(_WIN32) && !defined(FILTER_CHECK_SANITIZER_ALLOCATOR)
// The C library's own entry points, which the replacements below forward to.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
#endif

namespace filter_check {
namespace {

#if !defined(_WIN32)

// The counters sit at namespace scope, constant-initialised, because the
// allocator is called before any constructor runs and from every thread; a
// module reaches them only through the C library's own names, which the
// checker executable defines and so interposes for every module it loads.
#if !defined(FILTER_CHECK_SANITIZER_ALLOCATOR)
std::atomic<std::uint64_t> heapBytes{0};
#endif
std::atomic<std::uint64_t> mappedBytes{0};
std::atomic<std::uint64_t> failedAllocations{0};
// Per thread, so that a call is charged to the thread that made it and not
// to whatever another thread of the module does meanwhile. The executable's
// own thread-local storage is static, so reaching it allocates nothing.
thread_local std::uint64_t allocationCalls = 0;

void CountRequest(bool granted) {
    ++allocationCalls;
    if (!granted) {
        failedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

#endif

#if defined(_WIN32)

struct HeapFigures {
    std::uint64_t busyBytes = 0;
};

// Nothing is allocated while a heap is walked: a block made during the walk
// would change what is being counted.
HeapFigures WalkHeaps() {
    HeapFigures figures;
    HANDLE heaps[512];
    const DWORD count = GetProcessHeaps(static_cast<DWORD>(std::size(heaps)), heaps);
    for (DWORD h = 0; h < count && h < std::size(heaps); ++h) {
        if (!HeapLock(heaps[h])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[h], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                figures.busyBytes += entry.cbData;
            }
        }
        HeapUnlock(heaps[h]);
    }
    return figures;
}

// Pages committed for this process alone: what VirtualAlloc hands out, and
// the heaps' own pages, so a heap that grows counts twice, which a leak
// figure (a difference) tolerates.
std::uint64_t PrivateCommittedBytes() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::uint64_t committed = 0;
    auto* address = static_cast<unsigned char*>(system.lpMinimumApplicationAddress);
    const auto* last = static_cast<unsigned char*>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (address < last && VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            committed += region.RegionSize;
        }
        address = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize;
    }
    return committed;
}

// Calls into the allocation functions a module imports, once they are routed
// through the counting ones below; at namespace scope for the same reason
// as the Linux counters, and because an import table can only hold plain
// functions. The originals are kept as the module's table gave them, so a
// module of another C runtime keeps its own heap.
std::atomic<std::uint64_t> countedCalls{0};
std::atomic<std::uint64_t> countedFailures{0};
// Calls are charged to the thread that routed the imports (the one that
// calls Apply), not to other threads of the module.
std::atomic<DWORD> countedThread{0};

template <typename Result>
Result Counted(Result result, bool wanted) {
    if (GetCurrentThreadId() == countedThread.load()) {
        ++countedCalls;
    }
    if (result == nullptr && wanted) {
        ++countedFailures;
    }
    return result;
}

using MallocFunction = void*(__cdecl*)(std::size_t);
using CallocFunction = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFunction = void*(__cdecl*)(void*, std::size_t);
using AlignedMallocFunction = void*(__cdecl*)(std::size_t, std::size_t);
using HeapAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using VirtualAllocFunction = LPVOID(WINAPI*)(LPVOID, SIZE_T, DWORD, DWORD);
using LocalAllocFunction = HLOCAL(WINAPI*)(UINT, SIZE_T);

std::atomic<MallocFunction> originalMalloc{nullptr};
std::atomic<CallocFunction> originalCalloc{nullptr};
std::atomic<ReallocFunction> originalRealloc{nullptr};
std::atomic<AlignedMallocFunction> originalAlignedMalloc{nullptr};
std::atomic<HeapAllocFunction> originalHeapAlloc{nullptr};
std::atomic<HeapReAllocFunction> originalHeapReAlloc{nullptr};
std::atomic<VirtualAllocFunction> originalVirtualAlloc{nullptr};
std::atomic<LocalAllocFunction> originalLocalAlloc{nullptr};
std::atomic<LocalAllocFunction> originalGlobalAlloc{nullptr};

void* __cdecl CountedMalloc(std::size_t size) {
    return Counted(originalMalloc.load()(size), true);
}
void* __cdecl CountedCalloc(std::size_t count, std::size_t size) {
    return Counted(originalCalloc.load()(count, size), count != 0 && size != 0);
}
void* __cdecl CountedRealloc(void* block, std::size_t size) {
    return Counted(originalRealloc.load()(block, size), size != 0);
}
void* __cdecl CountedAlignedMalloc(std::size_t size, std::size_t alignment) {
    return Counted(originalAlignedMalloc.load()(size, alignment), true);
}
LPVOID WINAPI CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    return Counted(originalHeapAlloc.load()(heap, flags, size), true);
}
LPVOID WINAPI CountedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
    return Counted(originalHeapReAlloc.load()(heap, flags, block, size), true);
}
LPVOID WINAPI CountedVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
    return Counted(originalVirtualAlloc.load()(address, size, type, protection), true);
}
HLOCAL WINAPI CountedLocalAlloc(UINT flags, SIZE_T size) {
    return Counted(originalLocalAlloc.load()(flags, size), true);
}
HLOCAL WINAPI CountedGlobalAlloc(UINT flags, SIZE_T size) {
    return Counted(originalGlobalAlloc.load()(flags, size), true);
}

template <typename Function>
bool Reroute(const char* imported, const char* name, ULONG_PTR& slot, std::atomic<Function>& original,
             Function counted) {
    if (std::strcmp(imported, name) != 0) {
        return false;
    }
    Function current;
    std::memcpy(&current, &slot, sizeof current);
    if (current == counted) {
        return true;
    }
    original.store(current);
    DWORD protection = 0;
    if (VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection)) {
        std::memcpy(&slot, &counted, sizeof counted);
        VirtualProtect(&slot, sizeof slot, protection, &protection);
    }
    return true;
}

void RerouteImport(const char* name, ULONG_PTR& slot) {
    Reroute(name, "malloc", slot, originalMalloc, &CountedMalloc) ||
        Reroute(name, "calloc", slot, originalCalloc, &CountedCalloc) ||
        Reroute(name, "realloc", slot, originalRealloc, &CountedRealloc) ||
        Reroute(name, "_aligned_malloc", slot, originalAlignedMalloc, &CountedAlignedMalloc) ||
        Reroute(name, "HeapAlloc", slot, originalHeapAlloc, &CountedHeapAlloc) ||
        Reroute(name, "HeapReAlloc", slot, originalHeapReAlloc, &CountedHeapReAlloc) ||
        Reroute(name, "VirtualAlloc", slot, originalVirtualAlloc, &CountedVirtualAlloc) ||
        Reroute(name, "LocalAlloc", slot, originalLocalAlloc, &CountedLocalAlloc) ||
        Reroute(name, "GlobalAlloc", slot, originalGlobalAlloc, &CountedGlobalAlloc);
}

template <typename Pointer>
Pointer At(HMODULE module, DWORD offset) {
    Pointer pointer;
    const auto address = reinterpret_cast<std::uintptr_t>(module) + offset;
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
}

void RerouteImports(HMODULE module) {
    const auto* dos = At<const IMAGE_DOS_HEADER*>(module, 0);
    const auto* headers = At<const IMAGE_NT_HEADERS*>(module, static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return;
    }
    for (auto* library = At<const IMAGE_IMPORT_DESCRIPTOR*>(module, imports.VirtualAddress); library->Name != 0;
         ++library) {
        if (library->OriginalFirstThunk == 0) {
            continue;
        }
        const auto* names = At<const IMAGE_THUNK_DATA*>(module, library->OriginalFirstThunk);
        auto* slots = At<IMAGE_THUNK_DATA*>(module, library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = At<const IMAGE_IMPORT_BY_NAME*>(module, static_cast<DWORD>(names->u1.AddressOfData));
            RerouteImport(reinterpret_cast<const char*>(byName->Name), slots->u1.Function);
        }
    }
}

#endif

}  // namespace

#if defined(_WIN32)

void CountAllocationsOfModuleAt(const void* code) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(code), &module)) {
        countedThread.store(GetCurrentThreadId());
        RerouteImports(module);
    }
}

std::uint64_t BytesInUse() {
    return WalkHeaps().busyBytes + PrivateCommittedBytes();
}

std::uint64_t AllocationCalls() {
    return countedCalls.load();
}

std::uint64_t FailedAllocations() {
    return countedFailures.load();
}

std::size_t ThreadsRunning() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::size_t threads = 0;
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
        if (thread.th32OwnerProcessID == GetCurrentProcessId()) {
            ++threads;
        }
    }
    CloseHandle(snapshot);
    return threads;
}

#else

#if defined(FILTER_CHECK_SANITIZER_ALLOCATOR)

namespace {

void CountSanitizerAllocation(const volatile void*, std::size_t) {
    CountRequest(true);
}

void IgnoreSanitizerFree(const volatile void*) {}

// The sanitizer owns malloc; it tells the checker of each allocation instead.
bool InstallSanitizerHooks() {
    return __sanitizer_install_malloc_and_free_hooks(CountSanitizerAllocation, IgnoreSanitizerFree) != 0;
}

}  // namespace

std::uint64_t BytesInUse() {
    // The sanitizer's quarantine would hide released memory from the C
    // library's figures, so its own count is the one to read.
    return __sanitizer_get_current_allocated_bytes() + mappedBytes.load();
}

std::uint64_t AllocationCalls() {
    static const bool hooked = InstallSanitizerHooks();
    static_cast<void>(hooked);
    return allocationCalls;
}

#else

std::uint64_t BytesInUse() {
    return heapBytes.load() + mappedBytes.load();
}

std::uint64_t AllocationCalls() {
    return allocationCalls;
}

#endif

std::uint64_t FailedAllocations() {
    return failedAllocations.load();
}

void CountAllocationsOfModuleAt(const void*) {}

std::size_t ThreadsRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    std::size_t threads = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++threads;
        }
    }
    closedir(tasks);
    return threads;
}

#endif

}  // namespace filter_check

// ThreadSanitizer's runtime maps memory through these names before it can
// watch the counters' atomics, so under it the module's own mappings go
// uncounted.
#if !defined(_WIN32) && !defined(FILTER_CHECK_THREAD_SANITIZER)

namespace {

using filter_check::CountRequest;

void* SystemMap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
#if defined(SYS_mmap2)
    return reinterpret_cast<void*>(syscall(SYS_mmap2, address, length, protection, flags, fd, offset / 4096));
#else
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
#endif
}

}  // namespace

// Mappings a module makes itself; the C library's own (the heap's mapped
// chunks, thread stacks) do not pass through here.
extern "C" __attribute__((visibility("default"))) void* mmap(void* address, std::size_t length, int protection,
                                                             int flags, int fd, off_t offset) noexcept {
    void* mapping = SystemMap(address, length, protection, flags, fd, offset);
    filter_check::CountRequest(mapping != MAP_FAILED);
    if (mapping != MAP_FAILED) {
        filter_check::mappedBytes.fetch_add(length);
    }
    return mapping;
}

extern "C" __attribute__((visibility("default"))) void* mmap64(void* address, std::size_t length, int protection,
                                                               int flags, int fd, off_t offset) noexcept {
    return mmap(address, length, protection, flags, fd, offset);
}

extern "C" __attribute__((visibility("default"))) int munmap(void* address, std::size_t length) noexcept {
    const long result = syscall(SYS_munmap, address, length);
    if (result == 0) {
        filter_check::mappedBytes.fetch_sub(length);
    }
    return static_cast<int>(result);
}

#endif

#if !defined(_WIN32) && !defined(FILTER_CHECK_SANITIZER_ALLOCATOR)

namespace {

using filter_check::CountRequest;

void* Counted(void* block, bool wanted) {
    CountRequest(block != nullptr || !wanted);
    if (block != nullptr) {
        filter_check::heapBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
    }
    return block;
}

void Uncount(void* block) {
    if (block != nullptr) {
        filter_check::heapBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    }
}

}  // namespace

// The C library's allocator, counted: every block is weighed by the size
// the allocator really reserved for it, on the way in and on the way out.
extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
    return Counted(__libc_malloc(size), true);
}

extern "C" __attribute__((visibility("default"))) void free(void* block) noexcept {
    Uncount(block);
    __libc_free(block);
}

extern "C" __attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) noexcept {
    return Counted(__libc_calloc(count, size), count != 0 && size != 0);
}

extern "C" __attribute__((visibility("default"))) void* realloc(void* block, std::size_t size) noexcept {
    const std::size_t held = block != nullptr ? malloc_usable_size(block) : 0;
    void* moved = __libc_realloc(block, size);
    if (moved == nullptr && size != 0) {
        CountRequest(false);
        return nullptr;
    }
    filter_check::heapBytes.fetch_sub(held, std::memory_order_relaxed);
    return Counted(moved, false);
}

extern "C" __attribute__((visibility("default"))) void* reallocarray(void* block, std::size_t count,
                                                                     std::size_t size) noexcept {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        CountRequest(false);
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}

extern "C" __attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return Counted(__libc_memalign(alignment, size), true);
}

extern "C" __attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return memalign(alignment, size);
}

extern "C" __attribute__((visibility("default"))) int posix_memalign(void** block, std::size_t alignment,
                                                                     std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* aligned = memalign(alignment, size);
    if (aligned == nullptr) {
        return ENOMEM;
    }
    *block = aligned;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void* valloc(std::size_t size) noexcept {
    return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

extern "C" __attribute__((visibility("default"))) void* pvalloc(std::size_t size) noexcept {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

#endif
