// Image files on disk: the format read from a file's content, the format
// written chosen by the output's extension, and writes that never leave a
// partial file behind.
#ifndef HOST_IMAGE_FILES_H
#define HOST_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "worker_pool.h"

namespace filter_host {

enum class ImageFormat { Png, Jpeg, Bmp };

// The format whose signature starts `data`, if any.
std::optional<ImageFormat> DetectFormat(const std::uint8_t* data, std::size_t size);

// The format named by the extension of `path` (.png, .jpg, .jpeg, .bmp, in
// any letter case), if any.
std::optional<ImageFormat> FormatForPath(const std::string& path);

// Decodes whatever format `data` holds. Throws ImageError.
RgbImage DecodeImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {});

// `image` in `format`. A PNG's image data is compressed on `workers` (null:
// on this thread alone); the bytes are the same either way.
std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, WorkerPool* workers = nullptr);

// Reads and decodes the file at `path`. Throws ImageError naming the path.
RgbImage ReadImageFile(const std::string& path);

// Encodes `image` in `format` and writes it to `path` through a temporary
// file in the same folder, renamed over `path` only once it is complete; on
// failure the temporary file is removed and whatever was at `path` is left
// as it was. A file replaced keeps its permissions. Throws ImageError naming
// the path. `workers` as for EncodeImage.
void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format,
                    WorkerPool* workers = nullptr);

}  // namespace filter_host

#endif
