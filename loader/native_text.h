// Text and paths as the operating system holds them, shared by the loader,
// filter-host and filter-check. Not among the kit's headers.
#ifndef LOADER_NATIVE_TEXT_H
#define LOADER_NATIVE_TEXT_H

#include <filesystem>
#include <string>

namespace filter_host {

#if defined(_WIN32)
// `utf8` as the UTF-16 the system's wide functions take.
std::wstring WidenUtf8(const std::string& utf8);
#endif

// The file of the running program; empty where the system does not say.
std::filesystem::path ThisExecutable();

}  // namespace filter_host

#endif
