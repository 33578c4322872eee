#include "atomic_file.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "image.h"
#include "new_file.h"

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

void KeepPermissions(const fs::path& replaced, const fs::path& replacement) {
    std::error_code ignored;
    const fs::file_status status = fs::status(replaced, ignored);
    if (fs::is_regular_file(status)) {
        fs::permissions(replacement, status.permissions(), ignored);
    }
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path temporaryPath) : path(std::move(temporaryPath)) {}
    ~TemporaryFile() {
        if (!kept) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path path;
    bool kept = false;
};

[[noreturn]] void ThrowCannotWrite(const std::string& path, const std::string& reason) {
    throw ImageError("cannot write '" + path + "': " + reason);
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::function<bool(std::FILE* file)>& fill) {
    const fs::path target(path);
    TemporaryFile temporary(TemporaryPathBeside(target));
    std::FILE* file = CreateNewFile(temporary.path);
    if (file == nullptr) {
        const int reason = errno;
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        std::error_code ignored;
        if (reason == ENOENT && !fs::exists(folder, ignored)) {
            ThrowCannotWrite(path, "the folder '" + folder.string() + "' does not exist");
        }
        ThrowCannotWrite(path, std::generic_category().message(reason));
    }
    bool filled = false;
    try {
        filled = fill(file);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    const int fillError = errno;
    // No fsync: the rename already makes the replacement all or nothing for
    // any failure of this program, and flushing to disk is left to the
    // system, as other image tools leave it.
    const bool closed = std::fclose(file) == 0;
    if (!filled || !closed) {
        ThrowCannotWrite(path, std::generic_category().message(filled ? errno : fillError));
    }
    KeepPermissions(target, temporary.path);
    std::error_code renameError;
    fs::rename(temporary.path, target, renameError);
    if (renameError) {
        ThrowCannotWrite(path, renameError.message());
    }
    temporary.kept = true;
}

}  // namespace filter_host
