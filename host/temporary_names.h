// The names of temporary files being written, so that an interrupted run can
// remove them. Where files can be written without a name until they are
// complete there is nothing to remove; this is for the file systems where
// they cannot, and for the moment a complete file takes a name beside the
// file it replaces.
#ifndef HOST_TEMPORARY_NAMES_H
#define HOST_TEMPORARY_NAMES_H

#include <filesystem>
#include <functional>

namespace filter_host {

// Runs `create`, which makes a file at `path` and returns false (errno set)
// when it cannot, and lists the name once it exists. An interruption waits
// for the two as one step, so it never finds a file on disk that the list
// lacks. Returns what `create` returned, with its errno.
bool CreateListedFile(const std::filesystem::path& path, const std::function<bool()>& create);

// Runs `retire`, which takes the listed `path` away (a rename or a removal),
// and unlists it, as one step for an interruption: it never removes a name
// that `retire` has already given to a complete file, nor leaves one behind.
void RetireListedFile(const std::filesystem::path& path, const std::function<void()>& retire);

// From now on SIGINT, SIGTERM and SIGHUP (on Windows, Ctrl-C, Ctrl-Break and
// closing the console) first remove every listed file, then end the program
// as the signal would have. A signal that was being ignored stays ignored.
// Call it before any other thread starts: on POSIX systems the signals are
// blocked in every thread and taken by one thread of their own, which may
// lock and unlink, as a signal handler may not.
void RemoveTemporaryFilesWhenInterrupted();

}  // namespace filter_host

#endif
