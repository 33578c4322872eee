/*
 * Builds an ordered list of candidate paths from the running program's own folder and returns the
 * first that exists; the paths that failed go into the error text.
 */
#include "module_location.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "filter_host/filter_module.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace filter_host {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kModuleFileName = "oval_fade.dll";
#else
constexpr const char* kModuleFileName = "oval_fade.so";
#endif

fs::path RunningProgram(const std::string& argumentZero) {
    std::error_code error;
#if defined(_WIN32)
    wchar_t buffer[32768];
    // A return of 0 means failure and one equal to the buffer's length means a truncated path;
    // both fall through to `argumentZero`.
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
    if (length > 0 && length < sizeof buffer / sizeof buffer[0]) {
        return fs::path(std::wstring(buffer, length));
    }
#else
    // The link names the real executable, so a program started through a symlink searches beside
    // its target.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        return program;
    }
#endif
    // A relative `argumentZero` resolves against the current folder, so that must not have changed
    // since the start.
    return fs::absolute(fs::path(argumentZero), error);
}

std::vector<std::string> DefaultModuleCandidates(const std::string& argumentZero) {
    const fs::path folder = RunningProgram(argumentZero).parent_path();
    std::vector<std::string> candidates = {(folder / kModuleFileName).string()};
    // On Windows the kit installs the module beside the program: one place.
    const std::string installed =
        (folder / FILTER_HOST_INSTALLED_MODULE_DIR / kModuleFileName).lexically_normal().string();
    // Normalising folds `/usr/bin/../lib/x` into `/usr/lib/x` by text alone, and lets a directory
    // of `.` compare equal to the first candidate.
    if (installed != candidates.front()) {
        candidates.push_back(installed);
    }
    return candidates;
}

}  // namespace

std::string FindDefaultModule(const std::string& argumentZero) {
    const std::vector<std::string> candidates = DefaultModuleCandidates(argumentZero);
    std::string looked;
    for (const std::string& candidate : candidates) {
        std::error_code error;
        // With `error` passed, a folder that cannot be examined counts as a miss instead of
        // throwing, and the search goes on.
        if (fs::exists(candidate, error)) {
            return candidate;
        }
        looked += (looked.empty() ? "" : ", ") + ("'" + candidate + "'");
    }
    throw ModuleError("cannot find the oval-fade module (looked for " + looked + "); name one with --module");
}

}  // namespace filter_host
