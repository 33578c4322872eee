#include "image_formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "bmp_codec.h"
#include "byte_order.h"
#include "jpeg_markers.h"
#include "metadata_budget.h"
#include "png_codec.h"

namespace filter_host {
namespace {

constexpr std::uint64_t kRoomBesidesPixels = kInputRoomBesidesPixels;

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
    const std::uint64_t width = BigEndian32(bytes + 16);
    const std::uint64_t height = BigEndian32(bytes + 20);
    CheckDimensions(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), limits);
    const std::uint64_t rowBytes = (width * PngBitsPerPixel(bytes[24], bytes[25]) + 7) / 8 + 1;
    const std::uint64_t stored = rowBytes * height + 7 * height;
    return {true, 2 * stored + kRoomBesidesPixels};
}

// A JPEG: its markers walked by their lengths up to the frame header. Four
// bytes a sample is several times what the finest quality gives noise.
InputHeader JpegHeaderSize(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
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
        const std::uint64_t length = BigEndian16(bytes + at + 2);
        if (IsJpegFrameHeader(marker)) {
            if (at + 10 > size) {
                return {ended, kRoomBesidesPixels};
            }
            const std::uint64_t width = BigEndian16(bytes + at + 7);
            const std::uint64_t height = BigEndian16(bytes + at + 5);
            CheckDimensions(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), limits);
            const std::uint64_t components = bytes[at + 9];
            return {true, 4 * components * width * height + kRoomBesidesPixels};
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

// Three pictures' worth: the decoded one, the file it came from and the
// file being written.
std::optional<std::uint64_t> ThreePictures(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    return 3 * 3 * width * height;
}

// The bytes from `file`'s start to its end.
std::uint64_t StreamSize(std::istream& file) {
    file.clear();
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// Read on many threads, a PNG keeps its inflated rows whole beside its own
// bytes and the picture: 8 bytes a pixel of 16-bit RGBA.
std::optional<std::uint64_t> PngPeakBytes(std::istream& file, const std::uint8_t* head, std::size_t size) {
    if (size < 24) {
        return std::nullopt;
    }
    const std::uint64_t width = BigEndian32(head + 16);
    const std::uint64_t height = BigEndian32(head + 20);
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    const std::uint64_t pixelBytes = 3 * width * height;
    if (const std::optional<std::uint64_t> rows = PngInflatedBytes(head, size)) {
        return pixelBytes + std::max(pixelBytes, StreamSize(file)) + std::max(pixelBytes, *rows);
    }
    return 3 * pixelBytes;
}

// The frame header (SOF0 to SOF15 but DHT, JPG and DAC) among the markers
// that follow the start of `file`'s image. A frame header may lie far on,
// after EXIF with its thumbnail and an ICC profile: the markers are walked
// by their lengths, so that only a few bytes of each are read.
std::optional<std::uint64_t> JpegPeakBytes(std::istream& file, const std::uint8_t*, std::size_t) {
    constexpr int kMostMarkersBeforeTheFrame = 1024;
    file.clear();
    file.seekg(2);
    for (int markers = 0; markers < kMostMarkersBeforeTheFrame; ++markers) {
        std::uint8_t header[4];
        if (!file.read(reinterpret_cast<char*>(header), 4) || header[0] != 0xFF) {
            return std::nullopt;
        }
        const unsigned marker = header[1];
        const std::uint32_t length = BigEndian16(header + 2);
        if (IsJpegFrameHeader(marker)) {
            // Precision, height, width, the component count, and three
            // bytes for each of up to four components.
            std::uint8_t frame[18] = {};
            if (!file.read(reinterpret_cast<char*>(frame), 6) || frame[5] == 0 || frame[5] > 4 ||
                !file.read(reinterpret_cast<char*>(frame + 6), 3 * frame[5])) {
                return std::nullopt;
            }
            const std::uint64_t width = BigEndian16(frame + 3);
            const std::uint64_t height = BigEndian16(frame + 1);
            const std::optional<std::uint64_t> pictures = ThreePictures(width, height);
            if (!pictures) {
                return std::nullopt;
            }
            // Faded into a JPEG it keeps its coefficients too; its picture
            // is faded in place.
            return *pictures + CoefficientBytes(frame, width, height);
        }
        if (length < 2) {
            return std::nullopt;
        }
        file.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> BmpPeakBytes(std::istream&, const std::uint8_t* head, std::size_t size) {
    const std::optional<BmpDimensions> dimensions = ReadBmpDimensions(head, size);
    if (!dimensions) {
        return std::nullopt;
    }
    return ThreePictures(static_cast<std::uint64_t>(dimensions->width),
                         static_cast<std::uint64_t>(dimensions->height));
}

RgbImage ReadJpegRow(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, TaskRunner*) {
    return ReadJpeg(data, size, limits);
}

RgbImage ReadBmpRow(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, TaskRunner*) {
    return ReadBmp(data, size, limits);
}

RgbImage ReadBmpTakingBytes(PixelBytes&& file) {
    return ReadBmp(std::move(file));
}

std::vector<std::uint8_t> WritePng(const RgbImage& image, const EncodeOptions& options, TaskRunner* workers) {
    PngWriteOptions png;
    png.compressionLevel = options.pngCompressionLevel;
    png.workers = workers;
    return EncodePng(image, png);
}

std::vector<std::uint8_t> WriteJpeg(const RgbImage& image, const EncodeOptions& options, TaskRunner*) {
    return EncodeJpeg(image, options.jpeg);
}

std::vector<std::uint8_t> WriteBmp(const RgbImage& image, const EncodeOptions&, TaskRunner*) {
    return EncodeBmp(image);
}

std::vector<std::uint8_t> WriteBmpHeaders(const RgbImage& image) {
    return EncodeBmpHeaders(image);
}

// Without a profile, the colour chunks say what colours the pixels are.
bool HasColourChunks(const ImageMetadata& metadata) {
    return metadata.iccProfile.empty() && (metadata.srgbIntent || metadata.gamma || metadata.chromaticities);
}

void PngLeavesOut(const ImageMetadata&, std::vector<std::string>&) {}

void JpegLeavesOut(const ImageMetadata& metadata, std::vector<std::string>& lost) {
    if (HasColourChunks(metadata)) {
        lost.push_back("the colour chunks (sRGB, gAMA, cHRM)");
    }
    if (!JpegHoldsIccProfile(metadata.iccProfile)) {
        lost.push_back("an ICC profile too large for 255 JPEG markers");
    }
    if (!JpegHoldsExif(metadata.exif)) {
        lost.push_back("EXIF data too large for a JPEG marker");
    }
    if (!std::all_of(metadata.texts.begin(), metadata.texts.end(), JpegHoldsText)) {
        lost.push_back("text other than comments of up to 64 KiB");
    }
}

void BmpLeavesOut(const ImageMetadata& metadata, std::vector<std::string>& lost) {
    if (!metadata.iccProfile.empty()) {
        lost.push_back("the ICC profile");
    }
    if (HasColourChunks(metadata)) {
        lost.push_back("the colour chunks (sRGB, gAMA, cHRM)");
    }
    if (!metadata.exif.empty()) {
        lost.push_back("the EXIF data");
    }
    if (!metadata.texts.empty()) {
        lost.push_back("the text");
    }
    if (metadata.resolution && !metadata.resolution->perMetre) {
        lost.push_back("the pixel aspect ratio");
    }
}

// "a, b or c", or with `last` " and ".
std::string JoinedList(const std::vector<std::string>& items, const char* last) {
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    }
    return list;
}

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

}  // namespace

const std::vector<ImageFormatRow>& ImageFormats() {
    static const std::vector<ImageFormatRow> rows = {
        {ImageFormat::Png, "PNG", {".png", nullptr}, LooksLikePng, PngHeader, PngPeakBytes, 1032, ReadPng,
         WritePng, nullptr, nullptr, PngLeavesOut},
        {ImageFormat::Jpeg, "JPEG", {".jpg", ".jpeg"}, LooksLikeJpeg, JpegHeaderSize, JpegPeakBytes, 1,
         ReadJpegRow, WriteJpeg, nullptr, nullptr, JpegLeavesOut},
        {ImageFormat::Bmp, "BMP", {".bmp", nullptr}, LooksLikeBmp, BmpHeader, BmpPeakBytes, 0, ReadBmpRow,
         WriteBmp, WriteBmpHeaders, ReadBmpTakingBytes, BmpLeavesOut},
    };
    return rows;
}

const ImageFormatRow& RowOf(ImageFormat format) {
    for (const ImageFormatRow& row : ImageFormats()) {
        if (row.format == format) {
            return row;
        }
    }
    throw std::logic_error("an image format without its row");
}

const ImageFormatRow* DetectFormatRow(const std::uint8_t* data, std::size_t size) {
    for (const ImageFormatRow& row : ImageFormats()) {
        if (row.looksLike(data, size)) {
            return &row;
        }
    }
    return nullptr;
}

std::optional<ImageFormat> DetectFormat(const std::uint8_t* data, std::size_t size) {
    const ImageFormatRow* row = DetectFormatRow(data, size);
    return row != nullptr ? std::optional<ImageFormat>(row->format) : std::nullopt;
}

std::optional<ImageFormat> FormatForPath(const std::string& path) {
    const std::string extension = std::filesystem::path(path).extension().string();
    if (extension.empty()) {
        return std::nullopt;
    }
    return FormatNamed(LowerCase(extension.substr(1)));
}

std::optional<ImageFormat> FormatNamed(const std::string& word) {
    for (const ImageFormatRow& row : ImageFormats()) {
        for (const char* extension : row.extensions) {
            if (extension != nullptr && word == extension + 1) {
                return row.format;
            }
        }
    }
    return std::nullopt;
}

std::string FormatNames() {
    std::vector<std::string> names;
    for (const ImageFormatRow& row : ImageFormats()) {
        names.emplace_back(row.name);
    }
    return JoinedList(names, " or ");
}

std::string FormatExtensions() {
    std::vector<std::string> extensions;
    for (const ImageFormatRow& row : ImageFormats()) {
        for (const char* extension : row.extensions) {
            if (extension != nullptr) {
                extensions.emplace_back(extension);
            }
        }
    }
    return JoinedList(extensions, " or ");
}

std::string FormatWords() {
    std::vector<std::string> words;
    for (const ImageFormatRow& row : ImageFormats()) {
        words.emplace_back(row.extensions.front() + 1);
    }
    return JoinedList(words, " or ");
}

RgbImage DecodeImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, TaskRunner* workers) {
    if (size == 0) {
        throw ImageError("the file is empty");
    }
    const ImageFormatRow* row = DetectFormatRow(data, size);
    if (row == nullptr) {
        throw ImageError("not a " + FormatNames() + " file");
    }
    return row->read(data, size, limits, workers);
}

std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, const EncodeOptions& options,
                                      TaskRunner* workers) {
    return RowOf(format).write(image, options, workers);
}

std::string MetadataLeftOut(const ImageMetadata& metadata, ImageFormat format) {
    const ImageFormatRow& row = RowOf(format);
    std::vector<std::string> lost;
    row.addMetadataLeftOut(metadata, lost);
    if (lost.empty()) {
        return "";
    }
    return std::string(row.name) + " cannot hold " + JoinedList(lost, " and ") + " of the input; left out";
}

}  // namespace filter_host
