#include "new_file.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace filter_host {

#if defined(_WIN32)

// The system's C runtime knows no "x" in fopen's mode; the exclusive create
// is the open flag beneath it. The wide name keeps any path Windows can hold.
std::FILE* CreateNewFile(const std::filesystem::path& path) {
    const int descriptor = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "w+b");
    if (file == nullptr) {
        _close(descriptor);
    }
    return file;
}

#else

std::FILE* CreateNewFile(const std::filesystem::path& path) {
    return std::fopen(path.string().c_str(), "w+bx");
}

#endif

}  // namespace filter_host
