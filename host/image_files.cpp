#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "bmp_codec.h"
#include "jpeg_codec.h"
#include "new_file.h"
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

    // Closes the file; false when buffered data could not be written.
    bool Close() {
        std::FILE* closing = file;
        file = nullptr;
        return std::fclose(closing) == 0;
    }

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

// A name beside `path` that no other writer, thread or process picks.
fs::path TemporaryPathBeside(const fs::path& path) {
    std::random_device entropy;
    const unsigned long long tag = (static_cast<unsigned long long>(entropy()) << 32) | entropy();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", tag);
    return path.parent_path() / ("." + path.filename().string() + suffix);
}

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

// Writes the parts, one after the other, to a new file at `temporary`; false
// (errno set) on failure.
bool WriteNewFile(const fs::path& temporary, const std::vector<ByteSpan>& parts) {
    OpenFile output(CreateNewFile(temporary));
    if (output.file == nullptr) {
        return false;
    }
    bool written = true;
    for (const ByteSpan& part : parts) {
        written = written && std::fwrite(part.data, 1, part.size, output.file) == part.size;
    }
    // No fsync: the rename already makes the replacement all or nothing for
    // any failure of this program, and flushing to disk is left to the
    // system, as other image tools leave it.
    if (!written) {
        const int reason = errno;
        output.Close();
        errno = reason;
        return false;
    }
    return output.Close();
}

void KeepPermissions(const fs::path& replaced, const fs::path& replacement) {
    std::error_code ignored;
    const fs::file_status status = fs::status(replaced, ignored);
    if (fs::is_regular_file(status)) {
        fs::permissions(replacement, status.permissions(), ignored);
    }
}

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

std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format) {
    switch (format) {
    case ImageFormat::Png:
        return EncodePng(image);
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

void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format) {
    // A bitmap is its headers and then the pixels as they are in memory.
    std::vector<std::uint8_t> bytes;
    std::vector<ByteSpan> parts;
    try {
        bytes = format == ImageFormat::Bmp ? EncodeBmpHeaders(image) : EncodeImage(image, format);
    } catch (const ImageError& error) {
        throw ImageError(Quoted(path) + ": " + error.what());
    }
    parts.push_back({bytes.data(), bytes.size()});
    if (format == ImageFormat::Bmp) {
        parts.push_back({image.pixels.data(), image.pixels.size()});
    }
    const fs::path target(path);
    const fs::path temporary = TemporaryPathBeside(target);
    if (!WriteNewFile(temporary, parts)) {
        const std::string reason = SystemReason();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw ImageError("cannot write " + Quoted(path) + ": " + reason);
    }
    KeepPermissions(target, temporary);
    std::error_code renameError;
    fs::rename(temporary, target, renameError);
    if (renameError) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw ImageError("cannot write " + Quoted(path) + ": " + renameError.message());
    }
}

}  // namespace filter_host
