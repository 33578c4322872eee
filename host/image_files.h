// Image files on disk: the format read from a file's content, the format
// written chosen by the output's extension, and writes that never leave a
// partial file behind.
#ifndef HOST_IMAGE_FILES_H
#define HOST_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "jpeg_codec.h"
#include "worker_pool.h"

namespace filter_host {

enum class ImageFormat { Png, Jpeg, Bmp };

// The format whose signature starts `data`, if any.
std::optional<ImageFormat> DetectFormat(const std::uint8_t* data, std::size_t size);

// The format named by the extension of `path` (.png, .jpg, .jpeg, .bmp, in
// any letter case), if any.
std::optional<ImageFormat> FormatForPath(const std::string& path);

// Decodes whatever format `data` holds, a PNG's rows in tasks of `workers`
// (null: this thread alone). Throws ImageError.
RgbImage DecodeImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {},
                     WorkerPool* workers = nullptr);

// How outputs are encoded; each format reads its own part.
struct EncodeOptions {
    JpegWriteOptions jpeg;
    int pngCompressionLevel = 6;  // zlib level 0-9
    // Where a PNG's image data is compressed, in segments; null for this
    // thread alone. The bytes are the same either way.
    WorkerPool* workers = nullptr;
};

// `image` in `format`. Throws ImageError.
std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, const EncodeOptions& options = {});

// What of `metadata` a file in `format` cannot hold, as a sentence for a
// warning ("BMP cannot hold ..."); empty when it holds all of it.
std::string MetadataLeftOut(const ImageMetadata& metadata, ImageFormat format);

// Reads and decodes the file at `path`, as DecodeImage does. Throws
// ImageError naming the path.
RgbImage ReadImageFile(const std::string& path, WorkerPool* workers = nullptr);

// The bytes of the file at `path`, or of `stream` to its end, as
// ReadImageFile reads a file. Throws ImageError naming the file.
PixelBytes ReadFileBytes(const std::string& path);
PixelBytes ReadStreamBytes(std::FILE* stream, const std::string& name);

// Decodes a whole file's `bytes`, which a bitmap's picture may take over.
// Throws ImageError naming the file by `name`.
RgbImage DecodeFileBytes(PixelBytes&& bytes, const std::string& name, WorkerPool* workers = nullptr);

// Writes `bytes`, a whole encoded file, to `path` as WriteImageFile writes
// its files, or to `stream` as WriteImageStream does.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteStreamBytes(std::FILE* stream, const std::string& name, const std::vector<std::uint8_t>& bytes);

// Encodes `image` in `format` and writes it to `path` through a temporary
// file in the same folder, renamed over `path` only once it is complete; on
// failure the temporary file is removed and whatever was at `path` is left
// as it was. A file replaced keeps its permissions. Throws ImageError naming
// the path.
void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format,
                    const EncodeOptions& options = {});

// Encodes `image` and writes it to `stream`, which is flushed. Throws
// ImageError naming the stream by `name`.
void WriteImageStream(std::FILE* stream, const std::string& name, const RgbImage& image, ImageFormat format,
                      const EncodeOptions& options = {});

}  // namespace filter_host

#endif
