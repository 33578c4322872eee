// How many files of a batch fit in memory at once. A file in progress holds
// its decoded picture, the file it was read from and the file being
// written; the default number of files at once keeps the largest of the
// batch, that many times over, inside the memory the system has free.
#ifndef HOST_BATCH_MEMORY_H
#define HOST_BATCH_MEMORY_H

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace filter_host {

// The bytes one file in progress needs at most, from the picture's size as
// its header states it (PNG, JPEG or BMP): three times its 24-bit pixels,
// and twice the metadata it may keep (see metadata_budget.h; a JPEG keeps no
// more than the file holds). A JPEG, which keeps its coded blocks when faded
// into a JPEG, adds its quantised coefficients (two bytes each, 64 a block,
// over whole MCUs: 6 bytes a pixel for 4:4:4, 3 for 4:2:0, 2 for gray);
// its picture is faded in place. A PNG, read on many threads, keeps its
// inflated rows whole beside its file and the picture: it counts the
// picture, the larger of its file and the picture, and the larger of its
// inflated rows and the picture. Nothing when the file cannot be read or its
// header says no size.
std::optional<std::uint64_t> PeakBytesOfFile(const std::string& path);

// The same from a file open at its start.
std::optional<std::uint64_t> PeakBytesOf(std::istream& file);

// Memory the system can give without swapping, where it says so.
std::optional<std::uint64_t> AvailableMemory();

// What bounds the memory this process may still take, each where the
// system says: the memory free, what is left under the address-space and
// data-size limits (ulimit -v, ulimit -d), and what is left under the
// memory limit of its control group (a container's).
struct MemoryLimits {
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> addressSpaceLeft;
    std::optional<std::uint64_t> dataLeft;
    std::optional<std::uint64_t> controlGroupLeft;
};

MemoryLimits ReadMemoryLimits();

// The least of `limits`; nothing when none is known.
std::optional<std::uint64_t> MemoryBound(const MemoryLimits& limits);

// What a cgroup v2 group leaves: its memory.max less its memory.current,
// read under `groupFolder`; nothing for "max" or where it cannot be read.
std::optional<std::uint64_t> ControlGroupMemoryLeft(const std::string& groupFolder);

// Under an address-space or data-size limit, has every thread allocate from
// one shared pool: the C library would otherwise reserve 64 MiB of address
// space for each thread's own, which alone can use up a limit that the
// files themselves fit in. Call before the threads start.
void ShareAllocatorUnderLimits();

// Admits files of a batch into memory: a file starts only when what the
// files in progress need and its own need fit in the bound together, or
// when nothing else is in progress (a file larger than the bound runs
// alone). Thread-safe.
class MemoryGate {
public:
    explicit MemoryGate(std::optional<std::uint64_t> memoryBound) : bound(memoryBound) {}

    // Waits until `bytes` may start.
    void Enter(std::uint64_t bytes);
    void Leave(std::uint64_t bytes);

private:
    const std::optional<std::uint64_t> bound;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t inUse = 0;
    unsigned inProgress = 0;
};

// Files at once: `threads`, fewer when three quarters of `available` does
// not hold that many of the largest of `peaks`, and never less than one.
// Without a figure for the memory there is no bound.
unsigned FilesThatFit(const std::vector<std::uint64_t>& peaks, unsigned threads,
                      std::optional<std::uint64_t> available);

}  // namespace filter_host

#endif
