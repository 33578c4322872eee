#include "special_file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_error.h"

namespace filter_host {
namespace {

#if !defined(_WIN32)
[[noreturn]] void ThrowCannotWrite(const std::string& path, const std::string& reason) {
    throw FileError("cannot write '" + path + "': " + reason);
}

bool IsSpecialMode(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// A stream connected to the socket at `path`, as a FIFO's is to its
// reader. Throws FileError when the socket takes no such connection.
int ConnectedSocket(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ThrowCannotWrite(path, "the path is too long to reach a socket by");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        ThrowCannotWrite(path, std::generic_category().message(errno));
    }
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int reason = errno;
        close(descriptor);
        ThrowCannotWrite(path, "a socket that takes no stream: " + std::generic_category().message(reason));
    }
    return descriptor;
}

// The special file at `path` opened for writing; null when `path` is no
// special file. Throws FileError when it is one but cannot be opened.
std::FILE* OpenSpecialFile(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !IsSpecialMode(status.st_mode)) {
        return nullptr;
    }
    // No O_CREAT and no O_TRUNC: whatever is there is written to, never made.
    const int descriptor =
        S_ISSOCK(status.st_mode) ? ConnectedSocket(path) : open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        ThrowCannotWrite(path, std::generic_category().message(errno));
    }
    struct stat opened {};
    if (fstat(descriptor, &opened) != 0 || !IsSpecialMode(opened.st_mode)) {
        close(descriptor);  // replaced by an ordinary file meanwhile: that one is replaced whole
        return nullptr;
    }
    std::FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int reason = errno;
        close(descriptor);
        ThrowCannotWrite(path, std::generic_category().message(reason));
    }
    return file;
}

// A failure part way leaves what the node took: a device or a reader has
// it already, and there is nothing to take back.
void WriteThrough(const std::string& path, std::FILE* file, const std::function<bool(std::FILE* file)>& fill) {
    bool written = false;
    try {
        written = fill(file);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    int reason = errno;
    if (written && std::fflush(file) != 0) {
        written = false;
        reason = errno;
    }
    if (std::fclose(file) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) {
        ThrowCannotWrite(path, std::generic_category().message(reason));
    }
}
#endif

}  // namespace

bool IsSpecialFile(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && IsSpecialMode(status.st_mode);
#endif
}

bool WriteSpecialFile(const std::string& path, const std::function<bool(std::FILE* file)>& fill) {
#if defined(_WIN32)
    (void)path;
    (void)fill;
    return false;
#else
    std::FILE* node = OpenSpecialFile(path);
    if (node == nullptr) {
        return false;
    }
    WriteThrough(path, node, fill);
    return true;
#endif
}

}  // namespace filter_host
