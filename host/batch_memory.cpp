/*
 * Estimates, from headers alone, the most memory that handling a picture file takes, finds how
 * much the machine and the process's limits leave, and holds back work that would not fit.
 * PeakBytesOfFile adds an allowance for metadata to what PeakBytesOf derives from the picture's
 * size. ReadMemoryLimits gathers the separate limits and MemoryBound reduces them to the smallest.
 * In these results an empty optional means unknown or unlimited, while zero means nothing is left,
 * so the two must not be merged. MemoryGate keeps a running total under its mutex, and each Enter
 * needs a later Leave with the same byte count.
 */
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

#include "bmp_codec.h"
#include "image_files.h"
#include "metadata_budget.h"
#include "png_codec.h"

namespace filter_host {
namespace {

// Enough of a file's start for a PNG's first chunk and a bitmap's headers.
// A JPEG's frame header may lie further on, after EXIF with its thumbnail and
// an ICC profile: its markers are walked by their lengths instead, so that
// only a few bytes of each are read.
constexpr std::size_t kHeadBytes = 4096;
// Bounds the walk in JpegFrameOf, so that a file made of countless tiny segments costs at most
// this many header reads.
constexpr int kMostMarkersBeforeTheFrame = 1024;

std::uint32_t BigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] << 8 | bytes[1]);
}

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return BigEndian16(bytes) << 16 | BigEndian16(bytes + 2);
}

// Held in 64 bits because three bytes a pixel for a JPEG of 65535 x 65535 already passes what 32
// bits can hold.
struct PictureSize {
    std::uint64_t width;
    std::uint64_t height;
};

std::optional<PictureSize> PngSize(const std::uint8_t* head, std::size_t size) {
    // The 8-byte signature, then the first chunk's length and type (4 bytes each), put the width
    // at 16 and the height at 20, so the size ends at byte 24.
    if (size < 24) {
        return std::nullopt;
    }
    return PictureSize{BigEndian32(head + 16), BigEndian32(head + 20)};
}

struct JpegFrame {
    PictureSize size;
    // The bytes of its quantised coefficients, as libjpeg holds them for a
    // copy that keeps its blocks: two a coefficient, 64 a block, each
    // component padded to whole MCUs.
    std::uint64_t coefficientBytes;
};

// `frame` is the header from its precision byte on, so component c has its sampling factors at 7 +
// 3 * c, horizontal in the high four bits and vertical in the low. For 17 x 9 with factors 2x2,
// 1x1, 1x1, the first component has 3 x 2 blocks, padded to 4 x 2, and the others 2 x 1 each: 12
// blocks of 128 bytes, 1536 in all.
std::uint64_t CoefficientBytes(const std::uint8_t* frame, std::uint64_t width, std::uint64_t height) {
    const unsigned components = frame[5];
    unsigned widest = 1;
    unsigned tallest = 1;
    for (unsigned c = 0; c < components; ++c) {
        widest = std::max(widest, static_cast<unsigned>(frame[7 + 3 * c] >> 4));
        tallest = std::max(tallest, static_cast<unsigned>(frame[7 + 3 * c] & 15));
    }
    std::uint64_t bytes = 0;
    for (unsigned c = 0; c < components; ++c) {
        // A factor of 0 counts as 1, since the padding below divides by it.
        const std::uint64_t across = std::max(1u, static_cast<unsigned>(frame[7 + 3 * c] >> 4));
        const std::uint64_t down = std::max(1u, static_cast<unsigned>(frame[7 + 3 * c] & 15));
        const std::uint64_t blocksAcross = (width * across + 8 * widest - 1) / (8 * widest);
        const std::uint64_t blocksDown = (height * down + 8 * tallest - 1) / (8 * tallest);
        bytes += (blocksAcross + across - 1) / across * across * ((blocksDown + down - 1) / down * down) * 128;
    }
    return bytes;
}

// The frame header (SOF0 to SOF15 but DHT, JPG and DAC) among the markers
// that follow the start of `file`'s image.
std::optional<JpegFrame> JpegFrameOf(std::istream& file) {
    // The read of the head fails at the end of a file shorter than the buffer, and a seek does
    // nothing while that failure is set. The seek then skips the two-byte start-of-image marker.
    file.clear();
    file.seekg(2);
    for (int markers = 0; markers < kMostMarkersBeforeTheFrame; ++markers) {
        std::uint8_t header[4];
        if (!file.read(reinterpret_cast<char*>(header), 4) || header[0] != 0xFF) {
            return std::nullopt;
        }
        const unsigned marker = header[1];
        const std::uint32_t length = BigEndian16(header + 2);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Precision, height, width, the component count, and three
            // bytes for each of up to four components.
            std::uint8_t frame[18] = {};
            // The count is checked before the second read, as `frame` has room for four
            // components: 6 + 3 * 4 = 18 bytes.
            if (!file.read(reinterpret_cast<char*>(frame), 6) || frame[5] == 0 || frame[5] > 4 ||
                !file.read(reinterpret_cast<char*>(frame + 6), 3 * frame[5])) {
                return std::nullopt;
            }
            const PictureSize size{BigEndian16(frame + 3), BigEndian16(frame + 1)};
            return JpegFrame{size, CoefficientBytes(frame, size.width, size.height)};
        }
        // The length counts its own two bytes, which are already read. Anything smaller would wrap
        // round in the subtraction below.
        if (length < 2) {
            return std::nullopt;
        }
        file.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

std::optional<PictureSize> BmpSize(const std::uint8_t* head, std::size_t size) {
    const std::optional<BmpDimensions> dimensions = ReadBmpDimensions(head, size);
    if (!dimensions) {
        return std::nullopt;
    }
    return PictureSize{static_cast<std::uint64_t>(dimensions->width), static_cast<std::uint64_t>(dimensions->height)};
}

// The bytes from `file`'s start to its end.
std::uint64_t StreamSize(std::istream& file) {
    // Leaves the stream at its end, so a caller that reads on must seek first. A position that
    // cannot be told (-1) gives 0.
    file.clear();
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

}  // namespace

std::optional<std::uint64_t> PeakBytesOf(std::istream& file) {
    std::uint8_t head[kHeadBytes];
    file.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(sizeof head));
    // A file shorter than the buffer is no error here: only the bytes counted are looked at.
    const auto size = static_cast<std::size_t>(file.gcount());
    const std::optional<ImageFormat> format = DetectFormat(head, size);
    if (!format) {
        return std::nullopt;
    }
    std::optional<PictureSize> picture;
    std::uint64_t kept = 0;
    std::optional<std::uint64_t> pngRows;
    switch (*format) {
    case ImageFormat::Png:
        picture = PngSize(head, size);
        pngRows = PngInflatedBytes(head, size);
        break;
    case ImageFormat::Jpeg:
        if (const std::optional<JpegFrame> frame = JpegFrameOf(file)) {
            picture = frame->size;
            kept = frame->coefficientBytes;
        }
        break;
    case ImageFormat::Bmp:
        picture = BmpSize(head, size);
        break;
    }
    if (!picture || picture->width == 0 || picture->height == 0) {
        return std::nullopt;
    }
    const std::uint64_t pixelBytes = 3 * picture->width * picture->height;
    if (pngRows) {
        // Read on many threads, a PNG keeps its inflated rows whole beside
        // its own bytes and the picture: 8 bytes a pixel of 16-bit RGBA.
        return pixelBytes + std::max(pixelBytes, StreamSize(file)) + std::max(pixelBytes, *pngRows);
    }
    // Three times the picture's pixels, plus a JPEG's coefficients: 1000 x 1000 gives 9,000,000
    // bytes before them. The PNG sum above is never below this, as its two other terms are each at
    // least `pixelBytes`.
    return 3 * pixelBytes + kept;
}

std::optional<std::uint64_t> PeakBytesOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::uint8_t head[8] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    const std::optional<ImageFormat> format = DetectFormat(head, static_cast<std::size_t>(file.gcount()));
    // Eight bytes were taken to tell the format, and PeakBytesOf reads from the current position,
    // so the stream goes back to the start.
    file.clear();
    file.seekg(0);
    const std::optional<std::uint64_t> pixels = PeakBytesOf(file);
    std::error_code unknown;
    const std::uint64_t fileSize = std::filesystem::file_size(path, unknown);
    // Without a file size the estimate for the pixels stands alone.
    if (!pixels || unknown) {
        return pixels;
    }
    // Compressed text inflates at most 1032 times over; marker data is kept
    // as stored.
    constexpr std::uint64_t kMostInflation = 1032;
    const std::uint64_t metadata = *format == ImageFormat::Png   ? fileSize * kMostInflation
                                   : *format == ImageFormat::Jpeg ? fileSize
                                                                  : 0;
    // The cap applies before the doubling: a PNG of 1000 bytes adds 2 * 1,032,000 unless
    // kMetadataBytesPerFile is smaller, and a bitmap adds nothing.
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
    // Takes three words a line. A line without a unit throws the words out of step and ends the
    // loop, but MemAvailable stands before such lines.
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:") {
            return kilobytes * 1024;
        }
    }
    return std::nullopt;
#endif
}

namespace {

// Empty when the file cannot be opened or does not start with a number, which is how the word
// "max" comes to mean no limit.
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
        // The colon keeps a longer field name with the same beginning from matching.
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
    // A usage that cannot be read counts as 0, so the whole limit is reported as left.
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
        // "0::/jobs/a" becomes /sys/fs/cgroup/jobs/a. This line settles the answer even when that
        // group has no limit, whereas a v1 line without a readable limit lets the search go on.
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
    // Usage can stand at or above the limit, where an unsigned subtraction would wrap to a huge
    // number.
    return *most > current ? *most - current : 0;
}

MemoryLimits ReadMemoryLimits() {
    MemoryLimits limits;
    limits.available = AvailableMemory();
#if !defined(_WIN32)
    // Each limit is paired with the status field that measures what counts against it: all
    // mappings for the address space, data for the data limit.
    limits.addressSpaceLeft = LeftUnderLimit(RLIMIT_AS, "VmSize");
    limits.dataLeft = LeftUnderLimit(RLIMIT_DATA, "VmData");
    limits.controlGroupLeft = OwnControlGroupMemoryLeft();
#endif
    return limits;
}

// With 8 GiB available, 2 GiB of data left and the others empty, the result is 2 GiB. It is empty
// only when no limit is known.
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
        // glibc otherwise gives threads arenas of their own, each reserving address space that
        // counts against the limit. Arenas that already exist stay, so this belongs before the
        // worker threads start.
        mallopt(M_ARENA_MAX, 1);
    }
#endif
}

void MemoryGate::Enter(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    // With a bound of 100 and 60 in use, 40 enters and 50 waits. Work larger than the whole bound
    // enters once nothing else is in progress, as it would otherwise wait for ever.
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
    // All are woken because they wait for different amounts: a single one woken might still not
    // fit while another would.
    changed.notify_all();
}

unsigned FilesThatFit(const std::vector<std::uint64_t>& peaks, unsigned threads,
                      std::optional<std::uint64_t> available) {
    const unsigned wanted = std::max(1u, threads);
    if (!available || peaks.empty()) {
        return wanted;
    }
    // Every file is taken to be as large as the largest, so whichever ones run together, the count
    // holds.
    const std::uint64_t largest = *std::max_element(peaks.begin(), peaks.end());
    if (largest == 0) {
        return wanted;
    }
    // A quarter is kept in reserve, and dividing first keeps the product from overflowing. With
    // 8000 available and a largest peak of 1500, 6000 / 1500 lets 4 files run, or fewer if fewer
    // threads are wanted; a file too large to fit still gets 1.
    const std::uint64_t fit = *available / 4 * 3 / largest;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, wanted));
}

}  // namespace filter_host
