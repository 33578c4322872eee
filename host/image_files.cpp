#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "atomic_file.h"
#include "bmp_codec.h"
#include "jpeg_codec.h"
#include "png_codec.h"

namespace filter_host {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string SystemReason() {
    return std::generic_category().message(errno);
}

class OpenFile {
public:
    explicit OpenFile(std::FILE* openedFile) : file(openedFile) {}
    ~OpenFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::FILE* file;
};

// Everything left in `stream`, which holds about `expectedSize` bytes: one
// read of that size, then a loop that picks up anything appended meanwhile
// and reads streams whose size is not known at all.
std::vector<std::uint8_t> ReadToEnd(std::FILE* stream, std::size_t expectedSize, const std::string& name) {
    std::vector<std::uint8_t> bytes(expectedSize);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), stream));
    std::uint8_t chunk[1 << 16];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    if (std::ferror(stream) != 0) {
        throw ImageError("cannot read " + name + ": " + SystemReason());
    }
    return bytes;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    OpenFile input(std::fopen(path.c_str(), "rb"));
    if (input.file == nullptr) {
        throw ImageError("cannot open " + Quoted(path) + ": " + SystemReason());
    }
    std::error_code sizeUnknown;
    const std::uintmax_t expectedSize = fs::file_size(path, sizeUnknown);
    return ReadToEnd(input.file, sizeUnknown ? 0 : static_cast<std::size_t>(expectedSize), Quoted(path));
}

// The decoded picture of a whole file's `bytes`; errors name the file.
RgbImage DecodeNamed(std::vector<std::uint8_t>&& bytes, const std::string& name) {
    try {
        if (DetectFormat(bytes.data(), bytes.size()) == ImageFormat::Bmp) {
            return ReadBmp(std::move(bytes));
        }
        return DecodeImage(bytes.data(), bytes.size());
    } catch (const ImageError& error) {
        throw ImageError(name + ": " + error.what());
    }
}

// The encoded file: for a bitmap its headers alone, since the pixels follow
// as they are in memory.
std::vector<std::uint8_t> EncodeNamed(const RgbImage& image, ImageFormat format, const EncodeOptions& options,
                                      const std::string& name) {
    try {
        return format == ImageFormat::Bmp ? EncodeBmpHeaders(image) : EncodeImage(image, format, options);
    } catch (const ImageError& error) {
        throw ImageError(name + ": " + error.what());
    }
}

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

}  // namespace

std::optional<ImageFormat> DetectFormat(const std::uint8_t* data, std::size_t size) {
    if (LooksLikePng(data, size)) {
        return ImageFormat::Png;
    }
    if (LooksLikeJpeg(data, size)) {
        return ImageFormat::Jpeg;
    }
    if (LooksLikeBmp(data, size)) {
        return ImageFormat::Bmp;
    }
    return std::nullopt;
}

std::optional<ImageFormat> FormatForPath(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (extension == ".png") {
        return ImageFormat::Png;
    }
    if (extension == ".jpg" || extension == ".jpeg") {
        return ImageFormat::Jpeg;
    }
    if (extension == ".bmp") {
        return ImageFormat::Bmp;
    }
    return std::nullopt;
}

RgbImage DecodeImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (size == 0) {
        throw ImageError("the file is empty");
    }
    const std::optional<ImageFormat> format = DetectFormat(data, size);
    if (!format) {
        throw ImageError("not a PNG, JPEG or BMP file");
    }
    switch (*format) {
    case ImageFormat::Png:
        return ReadPng(data, size, limits);
    case ImageFormat::Jpeg:
        return ReadJpeg(data, size, limits);
    case ImageFormat::Bmp:
        break;
    }
    return ReadBmp(data, size, limits);
}

std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, const EncodeOptions& options) {
    switch (format) {
    case ImageFormat::Png: {
        PngWriteOptions png;
        png.compressionLevel = options.pngCompressionLevel;
        png.workers = options.workers;
        return EncodePng(image, png);
    }
    case ImageFormat::Jpeg:
        return EncodeJpeg(image, options.jpeg);
    case ImageFormat::Bmp:
        break;
    }
    return EncodeBmp(image);
}

std::string MetadataLeftOut(const ImageMetadata& metadata, ImageFormat format) {
    // A JPEG marker holds at most this much besides its identifier.
    constexpr std::size_t kMarkerData = 65533;
    constexpr std::size_t kExifIdentifier = 6;
    const bool colourChunks = metadata.iccProfile.empty() && (metadata.srgbIntent || metadata.gamma || metadata.chromaticities);
    std::vector<std::string> lost;
    if (format == ImageFormat::Bmp) {
        if (!metadata.iccProfile.empty()) {
            lost.push_back("the ICC profile");
        }
        if (colourChunks) {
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
    } else if (format == ImageFormat::Jpeg) {
        if (colourChunks) {
            lost.push_back("the colour chunks (sRGB, gAMA, cHRM)");
        }
        if (metadata.exif.size() + kExifIdentifier > kMarkerData) {
            lost.push_back("EXIF data too large for a JPEG marker");
        }
        const bool otherText = std::any_of(metadata.texts.begin(), metadata.texts.end(), [](const ImageMetadata::Text& text) {
            return text.keyword != "Comment" || text.text.size() > kMarkerData;
        });
        if (otherText) {
            lost.push_back("text other than comments of up to 64 KiB");
        }
    }
    if (lost.empty()) {
        return "";
    }
    std::string sentence;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        sentence += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
    }
    const char* name = format == ImageFormat::Bmp ? "BMP" : "JPEG";
    return std::string(name) + " cannot hold " + sentence + " of the input; left out";
}

RgbImage ReadImageFile(const std::string& path) {
    return DecodeNamed(ReadWholeFile(path), Quoted(path));
}

RgbImage ReadImageStream(std::FILE* stream, const std::string& name) {
    return DecodeNamed(ReadToEnd(stream, 0, name), name);
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    return ReadWholeFile(path);
}

std::vector<std::uint8_t> ReadStreamBytes(std::FILE* stream, const std::string& name) {
    return ReadToEnd(stream, 0, name);
}

RgbImage DecodeFileBytes(std::vector<std::uint8_t>&& bytes, const std::string& name) {
    return DecodeNamed(std::move(bytes), name);
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    WriteFileAtomically(path, [&bytes](std::FILE* file) {
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    });
}

void WriteStreamBytes(std::FILE* stream, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0) {
        throw ImageError("cannot write " + name + ": " + SystemReason());
    }
}

void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format, const EncodeOptions& options) {
    const std::vector<std::uint8_t> bytes = EncodeNamed(image, format, options, Quoted(path));
    std::vector<ByteSpan> parts = {{bytes.data(), bytes.size()}};
    if (format == ImageFormat::Bmp) {
        parts.push_back({image.pixels.data(), image.pixels.size()});
    }
    WriteFileAtomically(path, [&parts](std::FILE* file) {
        for (const ByteSpan& part : parts) {
            if (std::fwrite(part.data, 1, part.size, file) != part.size) {
                return false;
            }
        }
        return true;
    });
}

void WriteImageStream(std::FILE* stream, const std::string& name, const RgbImage& image, ImageFormat format,
                      const EncodeOptions& options) {
    const std::vector<std::uint8_t> bytes = EncodeNamed(image, format, options, name);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    if (format == ImageFormat::Bmp) {
        written = written && std::fwrite(image.pixels.data(), 1, image.pixels.size(), stream) == image.pixels.size();
    }
    if (!written || std::fflush(stream) != 0) {
        throw ImageError("cannot write " + name + ": " + SystemReason());
    }
}

}  // namespace filter_host
