#include "input_bounds.h"

#include <cstring>

#include "bmp_codec.h"
#include "image_files.h"
#include "metadata_budget.h"

namespace filter_host {
namespace {

// Room for everything besides the pixels: the headers and the metadata a
// file may carry, twice over for what the budget drops.
constexpr std::uint64_t kRoomBesidesPixels = 2 * kMetadataBytesPerFile + (std::uint64_t{1} << 20);

std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

struct StatedPicture {
    std::uint64_t width;
    std::uint64_t height;
};

// The bits a pixel of the header's depth and colour type takes, or the
// most any takes (16-bit red, green, blue and alpha) for types PNG lacks.
std::uint64_t PngBitsPerPixel(std::uint8_t depth, std::uint8_t colourType) {
    constexpr std::uint64_t kMostBitsPerPixel = 64;
    const std::uint64_t channels = colourType == 0 || colourType == 3 ? 1
                                   : colourType == 4                 ? 2
                                   : colourType == 2                 ? 3
                                   : colourType == 6                 ? 4
                                                                     : 0;
    const std::uint64_t bits = channels * depth;
    return bits == 0 || bits > kMostBitsPerPixel ? kMostBitsPerPixel : bits;
}

// A PNG: the samples as stored (every row with its filter byte, seven
// passes' worth of them when interlaced), twice over for compression that
// does not pay and for chunk framing.
InputHeader PngHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
    constexpr std::size_t kHeaderEnd = 8 + 8 + 13;
    if (size < kHeaderEnd) {
        return {ended, kRoomBesidesPixels};
    }
    if (std::memcmp(bytes + 12, "IHDR", 4) != 0) {
        return {true, kRoomBesidesPixels};
    }
    const StatedPicture picture{BigEndian(bytes + 16, 4), BigEndian(bytes + 20, 4)};
    CheckDimensions(static_cast<std::int64_t>(picture.width), static_cast<std::int64_t>(picture.height), limits);
    const std::uint64_t rowBytes = (picture.width * PngBitsPerPixel(bytes[24], bytes[25]) + 7) / 8 + 1;
    const std::uint64_t stored = rowBytes * picture.height + 7 * picture.height;
    return {true, 2 * stored + kRoomBesidesPixels};
}

bool IsFrameHeader(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A JPEG: its markers walked by their lengths up to the frame header. Four
// bytes a sample is several times what the finest quality gives noise.
InputHeader JpegHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
    std::size_t at = 2;
    while (true) {
        while (at < size && bytes[at] == 0xFF && at + 1 < size && bytes[at + 1] == 0xFF) {
            ++at;  // fill bytes before a marker
        }
        if (at + 4 > size) {
            return {ended, kRoomBesidesPixels};
        }
        if (bytes[at] != 0xFF) {
            return {true, kRoomBesidesPixels};
        }
        const unsigned marker = bytes[at + 1];
        const std::uint64_t length = BigEndian(bytes + at + 2, 2);
        if (IsFrameHeader(marker)) {
            if (at + 10 > size) {
                return {ended, kRoomBesidesPixels};
            }
            const StatedPicture picture{BigEndian(bytes + at + 7, 2), BigEndian(bytes + at + 5, 2)};
            CheckDimensions(static_cast<std::int64_t>(picture.width), static_cast<std::int64_t>(picture.height),
                            limits);
            const std::uint64_t components = bytes[at + 9];
            return {true, 4 * components * picture.width * picture.height + kRoomBesidesPixels};
        }
        if (length < 2) {
            return {true, kRoomBesidesPixels};
        }
        at += 2 + static_cast<std::size_t>(length);
    }
}

// A bitmap: four bytes a pixel covers 32-bit rows and the longest run
// coding of 4- and 8-bit ones.
InputHeader BmpHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
    constexpr std::size_t kLongestHeaders = 14 + 124;
    if (!ended && size < kLongestHeaders) {
        return {false, kRoomBesidesPixels};
    }
    const std::optional<BmpDimensions> dimensions = ReadBmpDimensions(bytes, size);
    if (!dimensions) {
        return {true, kRoomBesidesPixels};
    }
    const std::int64_t height = dimensions->height < 0 ? -std::int64_t{dimensions->height} : dimensions->height;
    CheckDimensions(dimensions->width, height, limits);
    const auto width = static_cast<std::uint64_t>(dimensions->width);
    return {true, 4 * (width + 8) * static_cast<std::uint64_t>(height) + kRoomBesidesPixels};
}

}  // namespace

InputHeader ReadInputHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
    if (size == 0 && ended) {
        throw ImageError("the file is empty");
    }
    const std::optional<ImageFormat> format = DetectFormat(bytes, size);
    if (!format) {
        // Eight bytes tell every signature apart.
        if (ended || size >= 8) {
            throw ImageError("not a PNG, JPEG or BMP file");
        }
        return {false, kRoomBesidesPixels};
    }
    switch (*format) {
    case ImageFormat::Png:
        return PngHeader(bytes, size, ended, limits);
    case ImageFormat::Jpeg:
        return JpegHeader(bytes, size, ended, limits);
    case ImageFormat::Bmp:
        break;
    }
    return BmpHeader(bytes, size, ended, limits);
}

}  // namespace filter_host
