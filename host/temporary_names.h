// The names of temporary files being written, so that an interrupted run can
// remove them. Where files can be written without a name until they are
// complete there is nothing to remove; this is for the file systems where
// they cannot.
#ifndef HOST_TEMPORARY_NAMES_H
#define HOST_TEMPORARY_NAMES_H

#include <filesystem>

namespace filter_host {

// A temporary file's name, listed for as long as the object lives. Signals
// belong to the process, not to a thread or an object, so the list is the
// process's one: a fixed table that a signal handler can walk without
// taking a lock or meeting memory half written.
class ListedTemporaryName {
public:
    explicit ListedTemporaryName(const std::filesystem::path& path);
    ~ListedTemporaryName();
    ListedTemporaryName(const ListedTemporaryName&) = delete;
    ListedTemporaryName& operator=(const ListedTemporaryName&) = delete;

private:
    int slot;  // -1 when the table was full or the name too long
};

// From now on SIGINT, SIGTERM and SIGHUP (on Windows, Ctrl-C, Ctrl-Break and
// closing the console) first remove every listed file, then end the program
// as the signal would have. A signal that was being ignored stays ignored.
void RemoveTemporaryFilesWhenInterrupted();

}  // namespace filter_host

#endif
