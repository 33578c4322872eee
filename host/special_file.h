// Devices, FIFOs and sockets as outputs: nodes that are written through,
// never replaced, as careful tools treat them.
#ifndef HOST_SPECIAL_FILE_H
#define HOST_SPECIAL_FILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace filter_host {

// Whether `path` names (itself or through symbolic links) a device, a FIFO
// or a socket. Always false on Windows, whose device names fail as outputs.
bool IsSpecialFile(const std::string& path);

// When `path` is a special file, writes it with `fill` (which returns false,
// errno set, when it cannot) and returns true; returns false, doing
// nothing, when it is not. The node is opened for writing only, never made
// or truncated: a FIFO waits for its reader and gets the bytes as a stream,
// a socket gets them on a stream connected to it. A failure part way leaves
// what the node took. Throws FileError naming `path` (a socket that takes
// no stream connection included), or what `fill` threw.
bool WriteSpecialFile(const std::string& path, const std::function<bool(std::FILE* file)>& fill);

}  // namespace filter_host

#endif
