#include "batch_memory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "bmp_codec.h"
#include "image_files.h"

namespace filter_host {
namespace {

// Enough of a file's start to hold the size of its picture: a PNG's first
// chunk, a bitmap's headers, and a JPEG's frame header after the usual
// application markers (EXIF, an ICC profile and a thumbnail may come first).
constexpr std::size_t kHeadBytes = 256 * 1024;

std::uint32_t BigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] << 8 | bytes[1]);
}

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return BigEndian16(bytes) << 16 | BigEndian16(bytes + 2);
}

struct PictureSize {
    std::uint64_t width;
    std::uint64_t height;
};

std::optional<PictureSize> PngSize(const std::uint8_t* head, std::size_t size) {
    if (size < 24) {
        return std::nullopt;
    }
    return PictureSize{BigEndian32(head + 16), BigEndian32(head + 20)};
}

// The frame header (SOF0 to SOF15 but DHT, JPG and DAC) among the markers.
std::optional<PictureSize> JpegSize(const std::uint8_t* head, std::size_t size) {
    for (std::size_t at = 2; at + 9 <= size;) {
        if (head[at] != 0xFF) {
            return std::nullopt;
        }
        const unsigned marker = head[at + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return PictureSize{BigEndian16(head + at + 7), BigEndian16(head + at + 5)};
        }
        at += 2 + BigEndian16(head + at + 2);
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

}  // namespace

std::optional<std::uint64_t> PeakBytesOfHead(const std::uint8_t* head, std::size_t size) {
    const std::optional<ImageFormat> format = DetectFormat(head, size);
    if (!format) {
        return std::nullopt;
    }
    std::optional<PictureSize> picture;
    switch (*format) {
    case ImageFormat::Png:
        picture = PngSize(head, size);
        break;
    case ImageFormat::Jpeg:
        picture = JpegSize(head, size);
        break;
    case ImageFormat::Bmp:
        picture = BmpSize(head, size);
        break;
    }
    if (!picture || picture->width == 0 || picture->height == 0) {
        return std::nullopt;
    }
    return 3 * 3 * picture->width * picture->height;
}

std::optional<std::uint64_t> PeakBytesOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> head(kHeadBytes);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    return PeakBytesOfHead(head.data(), static_cast<std::size_t>(file.gcount()));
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
