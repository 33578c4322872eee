// The allocation functions a filter module uses, for MinGW-w64 builds, which
// link the C++ runtime statically into every DLL. libstdc++'s own nothrow
// operator new pulls in its exception machinery, whose emergency pool (73 KB
// on 64-bit) is allocated when the DLL loads and never released, so every
// load and unload of the module would leak it. These go straight to the C
// runtime's heap, which the operators of libstdc++ use as well, so memory
// from either may be released by the other.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
