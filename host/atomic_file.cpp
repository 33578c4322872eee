#include "atomic_file.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "image.h"
#include "new_file.h"
#include "temporary_names.h"

namespace filter_host {
namespace {

namespace fs = std::filesystem;

// A name beside `path` that no other writer, thread or process picks.
fs::path TemporaryPathBeside(const fs::path& path) {
    std::random_device entropy;
    const unsigned long long tag = (static_cast<unsigned long long>(entropy()) << 32) | entropy();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", tag);
    return path.parent_path() / ("." + path.filename().string() + suffix);
}

[[noreturn]] void ThrowCannotWrite(const std::string& path, const std::string& reason) {
    throw ImageError("cannot write '" + path + "': " + reason);
}

[[noreturn]] void ThrowForFolder(const fs::path& target, int reason) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ignored;
    if (reason == ENOENT && !fs::exists(folder, ignored)) {
        ThrowCannotWrite(target.string(), "the folder '" + folder.string() + "' does not exist");
    }
    ThrowCannotWrite(target.string(), std::generic_category().message(reason));
}

#if defined(O_TMPFILE)
// Files are written through named temporary files even where they could have
// none, when FILTER_HOST_NAMED_TEMPORARIES is set (and not 0): for file
// systems whose unnamed files misbehave, and to test the named way.
bool NamedTemporariesAsked() {
    const char* asked = std::getenv("FILTER_HOST_NAMED_TEMPORARIES");
    return asked != nullptr && *asked != '\0' && std::strcmp(asked, "0") != 0;
}
#endif

// The file being written. Where the file system allows, it has no name at all
// until it is complete (O_TMPFILE), so that however the program ends, even by
// a kill, it leaves nothing behind; elsewhere it is a hidden temporary file
// beside the target, removed on any failure.
class PendingFile {
public:
    explicit PendingFile(const fs::path& targetPath) : target(targetPath) {
#if defined(O_TMPFILE)
        if (!NamedTemporariesAsked() && OpenUnnamed()) {
            return;
        }
#endif
        Name(TemporaryPathBeside(target));
        file = CreateNewFile(temporary);
        if (file == nullptr) {
            const int reason = errno;
            Unname();
            ThrowForFolder(target, reason);
        }
    }
    ~PendingFile() { Abandon(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    std::FILE* File() const { return file; }

    // Closes the file and removes whatever name it had: the target is left
    // as it was.
    void Abandon() {
        if (file != nullptr) {
            std::fclose(file);
            file = nullptr;
        }
        RemoveTemporary();
    }

    // Puts the complete file in place of the target. Throws ImageError.
    void Publish() {
        if (std::fflush(file) != 0) {
            const int reason = errno;
            Abandon();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        KeepPermissions();
#if defined(O_TMPFILE)
        if (temporary.empty()) {
            LinkUnnamed();
        }
#endif
        std::FILE* closing = file;
        file = nullptr;
        if (std::fclose(closing) != 0) {
            const int reason = errno;
            RemoveTemporary();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        if (linkedAsTarget) {
            return;
        }
        std::error_code renameError;
        fs::rename(temporary, target, renameError);
        if (renameError) {
            RemoveTemporary();
            ThrowCannotWrite(target.string(), renameError.message());
        }
        Unname();
    }

private:
    // The temporary name, listed so that an interrupted run removes the file.
    void Name(const fs::path& name) {
        temporary = name;
        listedName.emplace(name);
    }

    void Unname() {
        listedName.reset();
        temporary.clear();
    }

    void RemoveTemporary() {
        if (!temporary.empty()) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            Unname();
        }
    }

    // A file that replaces another takes its permissions.
    void KeepPermissions() const {
        std::error_code ignored;
        const fs::file_status status = fs::status(target, ignored);
        if (fs::is_regular_file(status)) {
#if defined(O_TMPFILE)
            fchmod(fileno(file), static_cast<mode_t>(status.permissions()));
#else
            fs::permissions(temporary, status.permissions(), ignored);
#endif
        }
    }

#if defined(O_TMPFILE)
    // False where the file system or the system has no unnamed files, or no
    // /proc to name them through later.
    bool OpenUnnamed() {
        if (access("/proc/self/fd", X_OK) != 0) {
            return false;
        }
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS || errno == ENOSPC) {
                ThrowForFolder(target, errno);
            }
            return false;  // EOPNOTSUPP, EISDIR, EINVAL: no unnamed files here
        }
        file = fdopen(descriptor, "w+b");
        if (file == nullptr) {
            close(descriptor);
            return false;
        }
        return true;
    }

    // Gives the complete file its name: the target's own when there is none
    // yet, else a temporary one that the rename then moves over the target.
    void LinkUnnamed() {
        const std::string self = "/proc/self/fd/" + std::to_string(fileno(file));
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            linkedAsTarget = true;
            return;
        }
        if (errno != EEXIST) {
            const int reason = errno;
            Abandon();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        const fs::path name = TemporaryPathBeside(target);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int reason = errno;
            Abandon();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        Name(name);
    }
#endif

    const fs::path target;
    fs::path temporary;  // the file's name until it is in place; empty while it has none
    std::optional<ListedTemporaryName> listedName;
    bool linkedAsTarget = false;  // it was given the target's name at once
    std::FILE* file = nullptr;
};

}  // namespace

void WriteFileAtomically(const std::string& path, const std::function<bool(std::FILE* file)>& fill) {
    const fs::path target(path);
    PendingFile pending(target);
    bool filled = false;
    try {
        filled = fill(pending.File());
    } catch (...) {
        pending.Abandon();
        throw;
    }
    if (!filled) {
        const int reason = errno;
        pending.Abandon();
        ThrowCannotWrite(path, std::generic_category().message(reason));
    }
    // No fsync: the rename already makes the replacement all or nothing for
    // any failure of this program, and flushing to disk is left to the
    // system, as other image tools leave it.
    pending.Publish();
}

}  // namespace filter_host
