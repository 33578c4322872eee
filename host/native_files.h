// What the host's file work needs from the system beneath, writing a file
// all or nothing and reading one in pieces at once: one implementation for
// POSIX systems, one for Windows, chosen in CMake.
#ifndef HOST_NATIVE_FILES_H
#define HOST_NATIVE_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace filter_host {

// Creates `path` for reading and writing, failing (nullptr, errno set) when
// anything already has that name.
std::FILE* CreateNewFile(const std::filesystem::path& path);

// The longest file name `folder` takes, in bytes.
std::size_t LongestNameIn(const std::filesystem::path& folder);

// A new file in `folder` that has no name at all until LinkFileAs gives it
// one, so that however the program ends it leaves nothing behind. nullptr
// where the system or the file system has none; then `folderError` is the
// errno that says the folder itself cannot take a file, or 0 when a named
// file may still be tried.
std::FILE* OpenUnnamedFile(const std::filesystem::path& folder, int& folderError);

// A second descriptor of `file`'s, to name it by once `file` is closed; -1
// (errno set) when there is none.
int DuplicateDescriptor(std::FILE* file);
void CloseDescriptor(int descriptor);

// Gives the file open on `descriptor`, made by OpenUnnamedFile, the name
// `name`; false (errno set) when it cannot, EEXIST among the reasons.
bool LinkFileAs(int descriptor, const std::filesystem::path& name);

// Makes the new `file`, listed as `temporary` or not yet named, take what it
// keeps of the regular file `replaced` it is about to replace: its owner and
// group as far as this user may give them, its permissions but never the
// set-user-ID, set-group-ID or sticky bit. Nothing where `replaced` is no
// regular file. Also starts writing the file back, where the system allows,
// so that the rename over `replaced` that follows stays short.
void TakeOverAttributes(std::FILE* file, const std::filesystem::path& temporary, const std::filesystem::path& replaced);

// The descriptor `file` writes through, to be used while the stream is
// busy on another thread (asking the stream itself then would race).
int DescriptorOf(std::FILE* file);

// Asks the system to start writing `bytes` of the file open on `descriptor`
// from `offset` (0 bytes: to its end) out to its device, where the system
// has such a request, nothing otherwise or where the file is no regular
// file. It may wait for the device's queue, but not for the writes to end.
void StartWritingBack(int descriptor, std::uint64_t offset, std::uint64_t bytes);

// Reads up to `count` bytes of `file` from `offset` into `into`, fewer only
// where the file ends, and sets `got` to how many. The stream's own position
// is no guide afterwards, so that several threads may read one file at once;
// seek before reading the stream again. False (errno set) when the system
// fails.
bool ReadFileAt(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t count, std::size_t& got);

}  // namespace filter_host

#endif
