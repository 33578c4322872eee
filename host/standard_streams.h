// The standard streams of a careful command-line program: open from the
// start, and their write errors never lost.
#ifndef HOST_STANDARD_STREAMS_H
#define HOST_STANDARD_STREAMS_H

#include <string>

namespace filter_host {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes the number of a standard
// stream and gets its messages written into it. The null device is opened
// the other way round (write-only for input, read-only for output), so that
// using such a stream fails as it would have, instead of silently
// succeeding. Returns false when the null device cannot be opened.
bool OpenClosedStandardStreams();

// Flushes and closes standard output. Returns an empty string when
// everything written to it got there, else the reason it did not.
std::string CloseStandardOutput();

}  // namespace filter_host

#endif
