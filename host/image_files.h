// Image files on disk: the format read from a file's content, the format
// written chosen by the output's extension, and writes that never leave a
// partial file behind.
#ifndef HOST_IMAGE_FILES_H
#define HOST_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "image_formats.h"

namespace filter_host {

// The message for an output whose extension names no format.
std::string UnsupportedExtension(const std::string& output);

// Reads and decodes the file at `path`, as DecodeImage does. Throws
// ImageError naming the path.
RgbImage ReadImageFile(const std::string& path, TaskRunner* workers = nullptr);

// The bytes of the file at `path`, or of `stream` to its end, as
// ReadImageFile reads a file: a large file in pieces at once on `workers`.
// Throws ImageError naming the file.
PixelBytes ReadFileBytes(const std::string& path, TaskRunner* workers = nullptr);
PixelBytes ReadStreamBytes(std::FILE* stream, const std::string& name);

// Decodes a whole file's `bytes`, which a bitmap's picture may take over.
// Throws ImageError naming the file by `name`.
RgbImage DecodeFileBytes(PixelBytes&& bytes, const std::string& name, TaskRunner* workers = nullptr);

// WriteFileAtomically (atomic_file.h), its failures thrown as ImageError.
void WriteWholeFile(const std::string& path, const std::function<bool(std::FILE* file)>& fill);

// Writes `bytes`, a whole encoded file, to `path` as WriteImageFile writes
// its files, or to `stream` as WriteImageStream does.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteStreamBytes(std::FILE* stream, const std::string& name, const std::vector<std::uint8_t>& bytes);

// Encodes `image` in `format` (as EncodeImage does, on `workers`) and
// writes it to `path` through a temporary file in the same folder, renamed
// over `path` only once it is complete; on failure the temporary file is
// removed and whatever was at `path` is left as it was. A file replaced
// keeps its permissions. Throws ImageError naming the path. `pixelsDone`,
// where given, is called once the pixels are no longer needed (coded, or
// written as they stand) and before the file is named, so that its caller
// may free them meanwhile.
void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format,
                    const EncodeOptions& options = {}, TaskRunner* workers = nullptr,
                    const std::function<void()>& pixelsDone = {});

// Encodes `image` and writes it to `stream`, which is flushed. Throws
// ImageError naming the stream by `name`.
void WriteImageStream(std::FILE* stream, const std::string& name, const RgbImage& image, ImageFormat format,
                      const EncodeOptions& options = {}, TaskRunner* workers = nullptr);

}  // namespace filter_host

#endif
