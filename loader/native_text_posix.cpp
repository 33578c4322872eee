/*
 * Finds the running program through the /proc link, giving an empty path where that fails.
 */
#include "native_text.h"

#include <system_error>

namespace filter_host {

std::filesystem::path ThisExecutable() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program;
}

}  // namespace filter_host
