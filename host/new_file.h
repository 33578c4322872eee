// A file created for writing that did not exist before, on each platform.
#ifndef HOST_NEW_FILE_H
#define HOST_NEW_FILE_H

#include <cstdio>
#include <filesystem>

namespace filter_host {

// Opens `path` for binary writing, and reading too (so that a writer may map
// it), only if nothing is there yet: no other writer's file is ever reused.
// Null, with errno set, on failure.
std::FILE* CreateNewFile(const std::filesystem::path& path);

}  // namespace filter_host

#endif
