// A host built the way a Windows application is: by Microsoft's C++ ABI
// (clang --target=*-pc-windows-msvc, linked with lld-link), with no C++
// runtime at all. It compiles against the SDK headers unchanged, loads the
// module given on its command line, calls all five operations through the
// object's table and ends the object with `delete`, exactly as such a host
// would. Exit status 0 when every check passes, otherwise the number of the
// first failed check.
#include "filter_sdk/filter_base.h"

extern "C" {
typedef void* Handle;
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* path);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) const char* __stdcall GetCommandLineA();
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned exitCode);
int __cdecl memcmp(const void* left, const void* right, decltype(sizeof 0) count);
void* __cdecl memset(void* bytes, int value, decltype(sizeof 0) count);
}

namespace {

void Say(const char* text) {
    unsigned long length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, length, &written, nullptr);
}

// The first argument of the command line: the module's path.
const char* ModulePathArgument(char* buffer, unsigned capacity) {
    const char* line = GetCommandLineA();
    const char programEnd = *line == '"' ? '"' : ' ';
    line += *line == '"' ? 1 : 0;
    while (*line != '\0' && *line != programEnd) {
        ++line;
    }
    line += *line == '"' ? 1 : 0;
    while (*line == ' ') {
        ++line;
    }
    unsigned length = 0;
    while (line[length] != '\0' && line[length] != ' ' && length + 1 < capacity) {
        buffer[length] = line[length];
        ++length;
    }
    buffer[length] = '\0';
    return length > 0 ? buffer : nullptr;
}

// 9x9, all 40: the corners turn white, the centre keeps its value, and row 1
// reads 255 255 122 40 40 40 122 255 255. Rows are 28 bytes (27 and padding).
bool ApplyGivesTheNineByNineSample(FilterBase* filter) {
    constexpr int kStride = 28;
    static std::uint8_t pixels[9 * kStride];
    memset(pixels, 40, sizeof pixels);
    if (filter->Apply(9, 9, pixels, pixels, 0) != 1) {
        return false;
    }
    static const std::uint8_t row1[9] = {255, 255, 122, 40, 40, 40, 122, 255, 255};
    for (int x = 0; x < 9; ++x) {
        const std::uint8_t* pixel = pixels + kStride + 3 * x;
        if (pixel[0] != row1[x] || pixel[1] != row1[x] || pixel[2] != row1[x]) {
            return false;
        }
    }
    return pixels[0] == 255 && pixels[4 * kStride + 12] == 40 && pixels[kStride + 27] == 40;
}

unsigned Run() {
    char path[1024];
    if (ModulePathArgument(path, sizeof path) == nullptr) {
        Say("usage: microsoft_host <module>\n");
        return 1;
    }
    void* module = LoadLibraryA(path);
    void* factory = module != nullptr ? GetProcAddress(module, "CreateInstance") : nullptr;
    if (factory == nullptr) {
        Say("cannot load the module or find CreateInstance\n");
        return 2;
    }
    FilterBase* filter = reinterpret_cast<CreateInstanceFunction>(factory)();
    if (filter == nullptr) {
        Say("CreateInstance returned null\n");
        return 3;
    }
    Say("created a filter object\n");
    if (filter->GetFilterId() != 0x53544E43u) {
        Say("GetFilterId is not 0x53544E43\n");
        return 4;
    }
    const char* list = filter->GetFilterIdList();
    if (list == nullptr || memcmp(list, "CNTS;", 6) != 0 || filter->GetFilterIdList() != list) {
        Say("GetFilterIdList is not a kept \"CNTS;\"\n");
        return 5;
    }
    static const char twoEntries[] = "AB;CD;";
    if (filter->FindNextSeparator(twoEntries) != twoEntries + 2 || filter->FindNextSeparator(list) != nullptr) {
        Say("FindNextSeparator found the wrong separator\n");
        return 6;
    }
    if (!ApplyGivesTheNineByNineSample(filter)) {
        Say("Apply gave the wrong 9x9 image\n");
        return 7;
    }
    delete filter;
    Say("all five operations answered\n");
    return 0;
}

}  // namespace

extern "C" void __cdecl HostMain() {
    ExitProcess(Run());
}
