#include "batch_memory.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "image_formats.h"
#include "metadata_budget.h"

namespace filter_host {
namespace {

// Enough of a file's start for a PNG's first chunk and a bitmap's headers;
// a JPEG's frame header is looked for further on in the file.
constexpr std::size_t kHeadBytes = 4096;

}  // namespace

std::optional<std::uint64_t> PeakBytesOf(std::istream& file) {
    std::uint8_t head[kHeadBytes];
    file.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(sizeof head));
    const auto size = static_cast<std::size_t>(file.gcount());
    const ImageFormatRow* row = DetectFormatRow(head, size);
    if (row == nullptr) {
        return std::nullopt;
    }
    return row->peakBytes(file, head, size);
}

std::optional<std::uint64_t> PeakBytesOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::uint8_t head[8] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    const ImageFormatRow* row = DetectFormatRow(head, static_cast<std::size_t>(file.gcount()));
    file.clear();
    file.seekg(0);
    const std::optional<std::uint64_t> pixels = PeakBytesOf(file);
    std::error_code unknown;
    const std::uint64_t fileSize = std::filesystem::file_size(path, unknown);
    if (!pixels || unknown) {
        return pixels;
    }
    const std::uint64_t metadata = fileSize * row->metadataGrowth;
    return *pixels + 2 * std::min<std::uint64_t>(metadata, kMetadataBytesPerFile);
}

std::optional<std::uint64_t> AvailableMemory() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.ullAvailPhys);
#else
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:") {
            return kilobytes * 1024;
        }
    }
    return std::nullopt;
#endif
}

namespace {

std::optional<std::uint64_t> ReadNumberFile(const std::string& path) {
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (file >> value) {
        return value;
    }
    return std::nullopt;
}

#if !defined(_WIN32)
// A field of /proc/self/status in bytes ("VmSize:  1234 kB").
std::optional<std::uint64_t> ProcessStatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            std::uint64_t kilobytes = 0;
            if (value >> kilobytes) {
                return kilobytes * 1024;
            }
        }
    }
    return std::nullopt;
}

// What is left under `resource`'s soft limit, given what the process uses.
std::optional<std::uint64_t> LeftUnderLimit(int resource, const std::string& usedField) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    const std::uint64_t used = ProcessStatusBytes(usedField).value_or(0);
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    return cap > used ? cap - used : 0;
}

// What the process's control group leaves: cgroup v2 from its "0::PATH"
// line, v1 from its memory controller's "N:memory:PATH" line (where no
// limit is a number larger than any memory).
std::optional<std::uint64_t> OwnControlGroupMemoryLeft() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) {
            return ControlGroupMemoryLeft("/sys/fs/cgroup" + line.substr(3));
        }
        const std::size_t controller = line.find(":memory:");
        if (controller != std::string::npos) {
            const std::string folder = "/sys/fs/cgroup/memory" + line.substr(controller + 8);
            const std::optional<std::uint64_t> most = ReadNumberFile(folder + "/memory.limit_in_bytes");
            const std::uint64_t used = ReadNumberFile(folder + "/memory.usage_in_bytes").value_or(0);
            if (most) {
                return *most > used ? *most - used : 0;
            }
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<std::uint64_t> ControlGroupMemoryLeft(const std::string& groupFolder) {
    const std::optional<std::uint64_t> most = ReadNumberFile(groupFolder + "/memory.max");
    if (!most) {
        return std::nullopt;  // "max", or no memory controller
    }
    const std::uint64_t current = ReadNumberFile(groupFolder + "/memory.current").value_or(0);
    return *most > current ? *most - current : 0;
}

MemoryLimits ReadMemoryLimits() {
    MemoryLimits limits;
    limits.available = AvailableMemory();
#if !defined(_WIN32)
    limits.addressSpaceLeft = LeftUnderLimit(RLIMIT_AS, "VmSize");
    limits.dataLeft = LeftUnderLimit(RLIMIT_DATA, "VmData");
    limits.controlGroupLeft = OwnControlGroupMemoryLeft();
#endif
    return limits;
}

std::optional<std::uint64_t> MemoryBound(const MemoryLimits& limits) {
    std::optional<std::uint64_t> least;
    for (const std::optional<std::uint64_t>& limit :
         {limits.available, limits.addressSpaceLeft, limits.dataLeft, limits.controlGroupLeft}) {
        if (limit && (!least || *limit < *least)) {
            least = limit;
        }
    }
    return least;
}

void ShareAllocatorUnderLimits() {
#if defined(__GLIBC__)
    rlimit addressSpace{};
    rlimit data{};
    const bool limited = (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) ||
                         (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
    if (limited) {
        mallopt(M_ARENA_MAX, 1);
    }
#endif
}

void MemoryGate::Enter(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inProgress == 0 || !bound || inUse + bytes <= *bound; });
    inUse += bytes;
    ++inProgress;
}

void MemoryGate::Leave(std::uint64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        inUse -= bytes;
        --inProgress;
    }
    changed.notify_all();
}

unsigned FilesThatFit(const std::vector<std::uint64_t>& peaks, unsigned threads,
                      std::optional<std::uint64_t> available) {
    const unsigned wanted = std::max(1u, threads);
    if (!available || peaks.empty()) {
        return wanted;
    }
    const std::uint64_t largest = *std::max_element(peaks.begin(), peaks.end());
    if (largest == 0) {
        return wanted;
    }
    const std::uint64_t fit = *available / 4 * 3 / largest;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, wanted));
}

}  // namespace filter_host
