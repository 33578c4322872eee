// A host built against the installed kit: loads each module named on its
// command line, checks that its ID-list text is the expected four ID characters and ';',
// applies it to a 4x4 black picture (reporting the byte of pixel (2, 2)) and ends the object the header's way.
// Usage: kit_host <module> <four ID characters> <byte of pixel (2, 2) after Apply> ...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "filter_sdk/filter_base.h"

namespace {

constexpr std::size_t kCentreByte = 2 * 12 + 2 * 3;  // rows of 12 bytes

CreateInstanceFunction FindFactory(const char* path) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    FARPROC symbol = module != nullptr ? GetProcAddress(module, "CreateInstance") : nullptr;
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* symbol = module != nullptr ? dlsym(module, "CreateInstance") : nullptr;
#endif
    CreateInstanceFunction factory = nullptr;
    std::memcpy(&factory, &symbol, sizeof factory);
    return factory;
}

bool Check(const char* path, const std::string& expectedId, int expectedCentre) {
    const CreateInstanceFunction factory = FindFactory(path);
    FilterBase* filter = factory != nullptr ? factory() : nullptr;
    if (filter == nullptr) {
        std::fprintf(stderr, "%s: no filter object\n", path);
        return false;
    }
    const char* list = filter->GetFilterIdList();
    std::vector<std::uint8_t> pixels(4 * 12, 0);
    const bool applied = filter->Apply(4, 4, pixels.data(), pixels.data(), 0) == 1;
    const bool good = list != nullptr && list == expectedId + ";" && applied &&
                      pixels[kCentreByte] == expectedCentre;
    std::printf("%s: %s, pixel (2, 2) %d\n", path, list != nullptr ? list : "(null)", pixels[kCentreByte]);
    DestroyFilter(filter);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: kit_host <module> <four ID characters> <pixel (2, 2) byte> ...\n");
        return 2;
    }
    bool good = true;
    for (int i = 1; i + 2 < argc; i += 3) {
        good = Check(argv[i], argv[i + 1], std::atoi(argv[i + 2])) && good;
    }
    return good ? 0 : 1;
}
