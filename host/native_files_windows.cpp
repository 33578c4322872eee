#include "native_files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace filter_host {

namespace fs = std::filesystem;

// The system's C runtime knows no "x" in fopen's mode; the exclusive create
// is the open flag beneath it. The wide name keeps any path Windows can hold.
std::FILE* CreateNewFile(const fs::path& path) {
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

std::size_t LongestNameIn(const fs::path&) {
    return 255;
}

// Windows has no file without a name.
std::FILE* OpenUnnamedFile(const fs::path&, int& folderError) {
    folderError = 0;
    return nullptr;
}

int DuplicateDescriptor(std::FILE* file) {
    return _dup(_fileno(file));
}

void CloseDescriptor(int descriptor) {
    _close(descriptor);
}

bool LinkFileAs(int, const fs::path&) {
    errno = ENOSYS;
    return false;
}

// Windows files have no owner to hand on here, and no set-id bits.
void TakeOverAttributes(std::FILE*, const fs::path& temporary, const fs::path& replaced) {
    std::error_code ignored;
    const fs::file_status status = fs::status(replaced, ignored);
    if (fs::is_regular_file(status)) {
        fs::permissions(temporary, status.permissions() & fs::perms::all, ignored);
    }
}

int DescriptorOf(std::FILE* file) {
    return _fileno(file);
}

// The cache manager writes files back lazily on its own, and Windows offers
// no request that starts it without waiting for the writes.
void StartWritingBack(int, std::uint64_t, std::uint64_t) {}

// A read at an offset of its own, which moves the handle's position; the
// stream is sought again before it reads.
bool ReadFileAt(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t count, std::size_t& got) {
    got = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    while (got < count) {
        constexpr std::size_t kLargestRead = std::size_t{1} << 30;
        const std::uint64_t at = offset + got;
        OVERLAPPED place{};
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD read = 0;
        if (ReadFile(handle, into + got, static_cast<DWORD>(std::min(count - got, kLargestRead)), &read, &place) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            errno = EIO;
            return false;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    return true;
}

}  // namespace filter_host
