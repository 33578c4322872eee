#include "atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "file_error.h"
#include "native_files.h"
#include "special_file.h"
#include "temporary_names.h"

namespace filter_host {
namespace {

namespace fs = std::filesystem;

// The first characters of `name` that fit in `budget` bytes, never cutting
// a UTF-8 sequence in two.
std::string Shortened(const std::string& name, std::size_t budget) {
    if (name.size() <= budget) {
        return name;
    }
    std::size_t end = budget;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0u) == 0x80u) {
        --end;
    }
    return name.substr(0, end);
}

// A name beside `path` that no other writer, thread or process picks, short
// enough for the folder whatever the length of the target's own name.
fs::path TemporaryPathBeside(const fs::path& path) {
    std::random_device entropy;
    const unsigned long long tag = (static_cast<unsigned long long>(entropy()) << 32) | entropy();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", tag);
    const std::size_t longest = LongestNameIn(path.parent_path());
    const std::size_t framing = 1 + std::strlen(suffix);
    const std::size_t room = longest > framing ? longest - framing : 0;
    return path.parent_path() / ("." + Shortened(path.filename().string(), room) + suffix);
}

[[noreturn]] void ThrowCannotWrite(const std::string& path, const std::string& reason) {
    throw FileError("cannot write '" + path + "': " + reason);
}

[[noreturn]] void ThrowForFolder(const fs::path& target, int reason) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ignored;
    if (reason == ENOENT && !fs::exists(folder, ignored)) {
        ThrowCannotWrite(target.string(), "the folder '" + folder.string() + "' does not exist");
    }
    ThrowCannotWrite(target.string(), std::generic_category().message(reason));
}

struct Descriptor {
    int number;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (number >= 0) {
            CloseDescriptor(number);
        }
    }
};

// Files are written through named temporary files even where they could have
// none, when FILTER_HOST_NAMED_TEMPORARIES is set (and not 0): for file
// systems whose unnamed files misbehave, and to test the named way.
bool NamedTemporariesAsked() {
    const char* asked = std::getenv("FILTER_HOST_NAMED_TEMPORARIES");
    return asked != nullptr && *asked != '\0' && std::strcmp(asked, "0") != 0;
}

// The file being written. Where the file system allows, it has no name at all
// until it is complete (OpenUnnamedFile), so that however the program ends, even by
// a kill, it leaves nothing behind; elsewhere it is a hidden temporary file
// beside the target, removed on any failure.
class PendingFile {
public:
    explicit PendingFile(const fs::path& targetPath) : target(targetPath) {
        if (!NamedTemporariesAsked() && OpenUnnamed()) {
            return;
        }
        const fs::path name = TemporaryPathBeside(target);
        if (!CreateListedFile(name, [this, &name] { return (file = CreateNewFile(name)) != nullptr; })) {
            ThrowForFolder(target, errno);
        }
        temporary = name;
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

    // Puts the complete file in place of the target. Throws FileError.
    void Publish() {
        if (std::fflush(file) != 0) {
            const int reason = errno;
            Abandon();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        TakeOverAttributes(file, temporary, target);
        // An unnamed file is closed first and named through a second
        // descriptor, so that it bears a temporary name only from the link
        // to the rename, the next call: a kill can leave it only there.
        const Descriptor naming{temporary.empty() ? DuplicateDescriptor(file) : -1};
        if (temporary.empty() && naming.number < 0) {
            const int reason = errno;
            Abandon();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        std::FILE* closing = file;
        file = nullptr;
        if (std::fclose(closing) != 0) {
            const int reason = errno;
            RemoveTemporary();
            ThrowCannotWrite(target.string(), std::generic_category().message(reason));
        }
        if (naming.number >= 0 && LinkUnnamed(naming.number)) {
            return;
        }
        MoveIntoPlace();
    }

private:
    // Renames the closed temporary file over the target.
    void MoveIntoPlace() {
        std::error_code renameError;
        RetireListedFile(temporary, [this, &renameError] {
            fs::rename(temporary, target, renameError);
            if (renameError) {
                std::error_code ignored;
                fs::remove(temporary, ignored);
            }
        });
        temporary.clear();
        if (renameError) {
            ThrowCannotWrite(target.string(), renameError.message());
        }
    }

    void RemoveTemporary() {
        if (!temporary.empty()) {
            RetireListedFile(temporary, [this] {
                std::error_code ignored;
                fs::remove(temporary, ignored);
            });
            temporary.clear();
        }
    }

    // False where the file system or the system has no unnamed files.
    bool OpenUnnamed() {
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        int folderError = 0;
        file = OpenUnnamedFile(folder, folderError);
        if (file == nullptr && folderError != 0) {
            ThrowForFolder(target, folderError);
        }
        return file != nullptr;
    }

    // Gives the complete file open on `descriptor` its name: the target's
    // own when there is none yet (true), else a listed temporary one, for
    // MoveIntoPlace to move over the target (false). Throws FileError.
    bool LinkUnnamed(int descriptor) {
        if (LinkFileAs(descriptor, target)) {
            return true;
        }
        int reason = errno;
        if (reason == EEXIST) {
            const fs::path name = TemporaryPathBeside(target);
            if (CreateListedFile(name, [descriptor, &name] { return LinkFileAs(descriptor, name); })) {
                temporary = name;
                return false;
            }
            reason = errno;
        }
        ThrowCannotWrite(target.string(), std::generic_category().message(reason));
    }

    const fs::path target;
    fs::path temporary;  // the file's listed name until it is in place; empty while it has none
    std::FILE* file = nullptr;
};

// What a write to `path` replaces: the file a symbolic link leads to, so
// that the link stays (and a link kept by the system, such as /dev/stdout,
// is never replaced); `path` itself when it is no link, or leads nowhere.
fs::path ReplacedFile(const std::string& path) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) {
        return path;
    }
    const fs::path resolved = fs::canonical(path, error);
    return !error && fs::is_regular_file(resolved, error) ? resolved : fs::path(path);
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::function<bool(std::FILE* file)>& fill) {
    if (WriteSpecialFile(path, fill)) {
        return;
    }
    const fs::path target = ReplacedFile(path);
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
