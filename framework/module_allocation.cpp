// The global allocation functions of a filter module, every form of them, for
// MinGW-w64 builds, which link the C++ runtime statically into every DLL.
// libstdc++'s exception machinery holds an emergency pool (73 KB on 64-bit,
// 19 KB on 32-bit) that is allocated when the DLL loads and never released, so
// every load and unload of a module that links it would leak it. libstdc++'s
// own operators bring it in, and the standard containers call the throwing
// forms, so all of them are replaced; the containers' length checks still
// bring it in, so the pool is also released when the module unloads.
//
// Modules are built without exceptions, so a throwing form cannot throw: once
// the new-handler, if any, gives up, it ends the process, the one outcome the
// standard leaves it besides returning memory. A filter that must survive
// running out of memory uses the nothrow forms, which return null.
//
// Plain blocks come from the C runtime's heap, which libstdc++'s operators
// use as well, so memory from either may be released by the other;
// over-aligned blocks come from its aligned heap and go back there.
//
// The one-time initialisation the runtimes do through winpthreads'
// pthread_once (on 32-bit, the unwinder's registration of the module's
// frames, at every load) makes winpthreads keep a record of the calling
// thread that it releases only when that thread ends, long after a host has
// unloaded the module. filter_sdk_add_module sends those calls here instead
// (--wrap=pthread_once), where nothing is recorded.
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include <pthread.h>
#include <windows.h>

// libstdc++'s own release of the pool, present only when the pool is linked:
// a weak reference, so that naming it does not link the pool.
namespace __gnu_cxx {
void __freeres() __attribute__((weak));
}

namespace {

// States of a once control: winpthreads' initial and done values, and a
// third while the first caller runs the function.
constexpr LONG kOnceNotRun = 0;
constexpr LONG kOnceDone = 1;
constexpr LONG kOnceRunning = 2;

// Runs when the DLL unloads, after every static object of the module ended.
__attribute__((destructor)) void ReleaseExceptionPool() {
    if (__gnu_cxx::__freeres != nullptr) {
        __gnu_cxx::__freeres();
    }
}

// The new-handler loop of the standard's operator new, without bad_alloc.
void* AllocateOrNull(std::size_t size) noexcept {
    const std::size_t bytes = size == 0 ? 1 : size;
    for (;;) {
        if (void* memory = std::malloc(bytes)) {
            return memory;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            return nullptr;
        }
        handler();
    }
}

void* AllocateAlignedOrNull(std::size_t size, std::align_val_t alignment) noexcept {
    const std::size_t bytes = size == 0 ? 1 : size;
    for (;;) {
        if (void* memory = _aligned_malloc(bytes, static_cast<std::size_t>(alignment))) {
            return memory;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            return nullptr;
        }
        handler();
    }
}

void* AllocateOrEnd(std::size_t size) noexcept {
    void* memory = AllocateOrNull(size);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

void* AllocateAlignedOrEnd(std::size_t size, std::align_val_t alignment) noexcept {
    void* memory = AllocateAlignedOrNull(size, alignment);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

}  // namespace

// Callers that find the function running wait for it; modules are built
// without exceptions, so it cannot leave the control running by throwing.
extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*run)(void)) {
    auto* state = reinterpret_cast<volatile LONG*>(once);
    for (;;) {
        const LONG seen = InterlockedCompareExchange(state, kOnceRunning, kOnceNotRun);
        if (seen == kOnceNotRun) {
            run();
            InterlockedExchange(state, kOnceDone);
            return 0;
        }
        if (seen == kOnceDone) {
            return 0;
        }
        Sleep(0);
    }
}

void* operator new(std::size_t size) {
    return AllocateOrEnd(size);
}

void* operator new[](std::size_t size) {
    return AllocateOrEnd(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAlignedOrEnd(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAlignedOrEnd(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAlignedOrNull(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAlignedOrNull(size, alignment);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::align_val_t) noexcept {
    _aligned_free(memory);
}

void operator delete[](void* memory, std::align_val_t) noexcept {
    _aligned_free(memory);
}

void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    _aligned_free(memory);
}

void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    _aligned_free(memory);
}

void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    _aligned_free(memory);
}

void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    _aligned_free(memory);
}
