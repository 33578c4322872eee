#include "native_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace filter_host {

namespace fs = std::filesystem;

std::FILE* CreateNewFile(const fs::path& path) {
    return std::fopen(path.string().c_str(), "w+bx");
}

std::size_t LongestNameIn(const fs::path& folder) {
    constexpr std::size_t kCommonLimit = 255;
    const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : kCommonLimit;
}

#if defined(O_TMPFILE)

// Unnamed files are named later through /proc; without it there are none.
std::FILE* OpenUnnamedFile(const fs::path& folder, int& folderError) {
    folderError = 0;
    if (access("/proc/self/fd", X_OK) != 0) {
        return nullptr;
    }
    const int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS || errno == ENOSPC) {
            folderError = errno;
        }
        return nullptr;  // EOPNOTSUPP, EISDIR, EINVAL: no unnamed files here
    }
    std::FILE* file = fdopen(descriptor, "w+b");
    if (file == nullptr) {
        close(descriptor);
    }
    return file;
}

bool LinkFileAs(int descriptor, const fs::path& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

#else

std::FILE* OpenUnnamedFile(const fs::path&, int& folderError) {
    folderError = 0;
    return nullptr;
}

bool LinkFileAs(int, const fs::path&) {
    errno = ENOTSUP;
    return false;
}

#endif

int DuplicateDescriptor(std::FILE* file) {
    return fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
}

void CloseDescriptor(int descriptor) {
    close(descriptor);
}

// Root always may give the owner: a picture that root fades in place stays
// its owner's. A program its owner let run as them is not the picture that
// replaces it, hence never the set-id bits.
void TakeOverAttributes(std::FILE* file, const fs::path&, const fs::path& replaced) {
    struct stat replacedStatus {};
    if (stat(replaced.c_str(), &replacedStatus) != 0 || !S_ISREG(replacedStatus.st_mode)) {
        return;
    }
    const int descriptor = fileno(file);
    if (fchown(descriptor, replacedStatus.st_uid, replacedStatus.st_gid) != 0) {
        // Not this user's to give: the group alone may be, else the new
        // file stays this user's.
        [[maybe_unused]] const int groupOnly = fchown(descriptor, static_cast<uid_t>(-1), replacedStatus.st_gid);
    }
    fchmod(descriptor, replacedStatus.st_mode & 0777);
    // A rename over a file starts the new one's writeback itself on some
    // file systems (ext4, btrfs), so that a crash cannot leave the name
    // empty; started here, before the temporary name exists, it keeps the
    // rename short, and with it the moment a kill leaves that name.
    StartWritingBack(descriptor, 0, 0);
}

int DescriptorOf(std::FILE* file) {
    return fileno(file);
}

void StartWritingBack(int descriptor, std::uint64_t offset, std::uint64_t bytes) {
#if defined(SYNC_FILE_RANGE_WRITE)
    sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
#else
    static_cast<void>(descriptor);
    static_cast<void>(offset);
    static_cast<void>(bytes);
#endif
}

bool ReadFileAt(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t read = pread(fileno(file), into + got, count - got, static_cast<off_t>(offset + got));
        if (read == 0) {
            break;
        }
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    return true;
}

}  // namespace filter_host
