#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    OpenFile input(std::fopen(path.c_str(), "rb"));
    if (input.file == nullptr) {
        throw ImageError("cannot open " + Quoted(path) + ": " + SystemReason());
    }
    // One read of the size the file has now; the loop picks up anything
    // appended meanwhile, and reads files whose size is not known at all.
    std::error_code sizeUnknown;
    const std::uintmax_t expectedSize = fs::file_size(path, sizeUnknown);
    std::vector<std::uint8_t> bytes(sizeUnknown ? 0 : static_cast<std::size_t>(expectedSize));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), input.file));
    std::uint8_t chunk[1 << 16];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, input.file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    if (std::ferror(input.file) != 0) {
        throw ImageError("cannot read " + Quoted(path) + ": " + SystemReason());
    }
    return bytes;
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

std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, WorkerPool* workers) {
    switch (format) {
    case ImageFormat::Png: {
        PngWriteOptions options;
        options.workers = workers;
        return EncodePng(image, options);
    }
    case ImageFormat::Jpeg:
        return EncodeJpeg(image);
    case ImageFormat::Bmp:
        break;
    }
    return EncodeBmp(image);
}

RgbImage ReadImageFile(const std::string& path) {
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    try {
        if (DetectFormat(bytes.data(), bytes.size()) == ImageFormat::Bmp) {
            return ReadBmp(std::move(bytes));
        }
        return DecodeImage(bytes.data(), bytes.size());
    } catch (const ImageError& error) {
        throw ImageError(Quoted(path) + ": " + error.what());
    }
}

void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format, WorkerPool* workers) {
    // A bitmap is its headers and then the pixels as they are in memory.
    std::vector<std::uint8_t> bytes;
    std::vector<ByteSpan> parts;
    try {
        bytes = format == ImageFormat::Bmp ? EncodeBmpHeaders(image) : EncodeImage(image, format, workers);
    } catch (const ImageError& error) {
        throw ImageError(Quoted(path) + ": " + error.what());
    }
    parts.push_back({bytes.data(), bytes.size()});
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

}  // namespace filter_host
