// How many files of a batch fit in memory at once. A file in progress holds
// its decoded picture, the file it was read from and the file being
// written; the default number of files at once keeps the largest of the
// batch, that many times over, inside the memory the system has free.
#ifndef HOST_BATCH_MEMORY_H
#define HOST_BATCH_MEMORY_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace filter_host {

// The bytes one file in progress needs at most, from the picture's size as
// its header states it (PNG, JPEG or BMP): three times its 24-bit pixels.
// A JPEG, which keeps its coded blocks when faded into a JPEG, adds a
// second picture (the filter's output beside the decoded input) and its
// quantised coefficients (two bytes each, 64 a block, over whole MCUs).
// Nothing when the file cannot be read or its header says no size.
std::optional<std::uint64_t> PeakBytesOfFile(const std::string& path);

// The same from a file open at its start.
std::optional<std::uint64_t> PeakBytesOf(std::istream& file);

// Memory the system can give without swapping, where it says so.
std::optional<std::uint64_t> AvailableMemory();

// Files at once: `threads`, fewer when three quarters of `available` does
// not hold that many of the largest of `peaks`, and never less than one.
// Without a figure for the memory there is no bound.
unsigned FilesThatFit(const std::vector<std::uint64_t>& peaks, unsigned threads,
                      std::optional<std::uint64_t> available);

}  // namespace filter_host

#endif
