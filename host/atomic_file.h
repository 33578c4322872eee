// Files written all or nothing: the content goes to a new temporary file
// beside the target, which is renamed over the target only once complete.
#ifndef HOST_ATOMIC_FILE_H
#define HOST_ATOMIC_FILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace filter_host {

// Writes the file at `path`: `fill` writes the whole content to `file`, a
// new temporary file in the same folder (open for reading too, so that it
// can be mapped), and returns false (errno set) when
// it cannot. Once it has succeeded and the file is closed, the file is
// renamed over `path`, taking the permissions of a file it replaces (never
// its set-user-ID, set-group-ID or sticky bit). On any failure, an exception
// from `fill` included, the temporary file is removed and whatever was at
// `path` is left as it was. A symbolic link stays: the file it leads to is
// the one replaced. Throws FileError naming the path, or what `fill` threw.
//
// Where `path` is a special file (special_file.h), there is no temporary
// file and no rename: `fill` writes straight to the node, as
// WriteSpecialFile says.
void WriteFileAtomically(const std::string& path, const std::function<bool(std::FILE* file)>& fill);

}  // namespace filter_host

#endif
