// A buffer whose last byte is followed by an inaccessible page, so that any
// read or write past its end faults at once.
#ifndef TESTS_SUPPORT_GUARDED_BUFFER_H
#define TESTS_SUPPORT_GUARDED_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace test_support {

class GuardedBuffer {
public:
    // Rounds the size up to whole pages, adds one page for the guard and places the buffer against
    // it. With 4096-byte pages, 5000 bytes take two data pages and one guard page, and start is
    // 8192 - 5000 = 3192 bytes into the mapping. Bytes before start are accessible, so running off
    // the front is not caught there. A size of 0 puts start on the guard page itself.
    explicit GuardedBuffer(std::size_t bytes) : size(bytes) {
        const std::size_t page = PageSize();
        const std::size_t dataPages = (size + page - 1) / page;
        mappedBytes = (dataPages + 1) * page;
        mapping = static_cast<std::uint8_t*>(Map(mappedBytes));
        Protect(mapping + dataPages * page, page);
        start = mapping + dataPages * page - size;
    }
    ~GuardedBuffer() { Unmap(mapping, mappedBytes); }
    // The object owns its mapping; a copy would release it a second time.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* Data() { return start; }
    std::size_t Size() const { return size; }

private:
#if defined(_WIN32)
    static std::size_t PageSize() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
    }
    static void* Map(std::size_t bytes) {
        void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (memory == nullptr) {
            throw std::runtime_error("VirtualAlloc failed");
        }
        return memory;
    }
    static void Protect(std::uint8_t* page, std::size_t bytes) {
        // VirtualProtect fails without a place to store the old protection.
        DWORD previous = 0;
        if (!VirtualProtect(page, bytes, PAGE_NOACCESS, &previous)) {
            throw std::runtime_error("VirtualProtect failed");
        }
    }
    // MEM_RELEASE frees the whole reservation and requires a size of 0, so the length goes unused.
    static void Unmap(void* memory, std::size_t) { VirtualFree(memory, 0, MEM_RELEASE); }
#else
    static std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    static void* Map(std::size_t bytes) {
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null.
        if (memory == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        return memory;
    }
    static void Protect(std::uint8_t* page, std::size_t bytes) {
        if (mprotect(page, bytes, PROT_NONE) != 0) {
            throw std::runtime_error("mprotect failed");
        }
    }
    static void Unmap(void* memory, std::size_t bytes) { munmap(memory, bytes); }
#endif

    std::size_t size;
    std::size_t mappedBytes = 0;
    // The base address, which is what must be released; start usually lies further in.
    std::uint8_t* mapping = nullptr;
    std::uint8_t* start = nullptr;
};

}  // namespace test_support

#endif
