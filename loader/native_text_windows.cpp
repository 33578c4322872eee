/*
 * Converts UTF-8 to UTF-16 and finds the running program's path, sizing each buffer to fit.
 */
#include "native_text.h"

#include <windows.h>

namespace filter_host {

std::wstring WidenUtf8(const std::string& utf8) {
    // The length -1 makes the count include the terminator, which the resize below drops; a failed
    // conversion gives an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::filesystem::path ThisExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        // A complete path's length leaves out the terminator, so it stays below the buffer size.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        // Cut short: the path is longer than the buffer.
        path.resize(path.size() * 2);
    }
}

}  // namespace filter_host
