// The image formats, one row each: how a file of it is recognised and
// named, how far into it its picture's size is stated, how it is read and
// written, and what metadata it holds. Everything that asks about formats
// asks this table, so a format is added by adding its row.
#ifndef IMAGING_IMAGE_FORMATS_H
#define IMAGING_IMAGE_FORMATS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "jpeg_codec.h"
#include "metadata_budget.h"
#include "task_batch.h"

namespace filter_host {

enum class ImageFormat { Png, Jpeg, Bmp };

// How outputs are encoded; each format reads its own part.
struct EncodeOptions {
    JpegWriteOptions jpeg;
    int pngCompressionLevel = 6;  // zlib level 0-9
};

// Room for everything in an input besides the pixels: the headers and the
// metadata a file may carry, twice over for what the budget drops.
constexpr std::uint64_t kInputRoomBesidesPixels = 2 * kMetadataBytesPerFile + (std::uint64_t{1} << 20);

// What an input's first bytes say about it.
struct InputHeader {
    // False while the header lies beyond the bytes given (a JPEG's frame
    // header after long EXIF, say): read on and ask again.
    bool complete = false;
    // The most bytes a file of this picture may hold: where the header says
    // no size, room for headers and metadata alone (the decoder then says
    // what is wrong).
    std::uint64_t largestFile = 0;
};

struct ImageFormatRow {
    ImageFormat format;
    const char* name;  // in messages: "PNG"
    // Its file name extensions, the first the one outputs are named with;
    // each also names the format after --format, without its dot.
    std::array<const char*, 2> extensions;
    bool (*looksLike)(const std::uint8_t* data, std::size_t size);
    // The first `size` bytes of an input, `ended` when they are all of it.
    // Throws ImageError when the picture they state lies beyond `limits`.
    InputHeader (*readHeader)(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits);
    // The bytes one file of it holds at most while it is faded, besides
    // its metadata, from the picture its header states (batch_memory.h says
    // what each holds): from a file open at its start and its first `size`
    // bytes in `head`. Nothing when the header says no size.
    std::optional<std::uint64_t> (*peakBytes)(std::istream& file, const std::uint8_t* head, std::size_t size);
    // The most its metadata may grow to in memory, as a multiple of the
    // file's size: compressed text inflates, marker data is kept as stored.
    std::uint64_t metadataGrowth;
    RgbImage (*read)(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, TaskRunner* workers);
    // Parallel parts on `workers` (null: this thread alone); the bytes are
    // the same either way.
    std::vector<std::uint8_t> (*write)(const RgbImage& image, const EncodeOptions& options, TaskRunner* workers);
    // Non-null for a format whose pixels follow its headers as they lie in
    // memory: the headers alone, so that the pixels are written from where
    // they are, and a reader that takes over the whole file's bytes.
    std::vector<std::uint8_t> (*writeHeaders)(const RgbImage& image);
    RgbImage (*readTakingBytes)(PixelBytes&& file);
    // Appends what of `metadata` it cannot hold ("the EXIF data").
    void (*addMetadataLeftOut)(const ImageMetadata& metadata, std::vector<std::string>& lost);
};

// Every format, in the order signatures are tried.
const std::vector<ImageFormatRow>& ImageFormats();

const ImageFormatRow& RowOf(ImageFormat format);

// The format whose signature starts `data`, if any.
const ImageFormatRow* DetectFormatRow(const std::uint8_t* data, std::size_t size);
std::optional<ImageFormat> DetectFormat(const std::uint8_t* data, std::size_t size);

// The format named by the extension of `path` (.png, .jpg, .jpeg, .bmp, in
// any letter case), if any.
std::optional<ImageFormat> FormatForPath(const std::string& path);

// The format a word names (an extension without its dot, in lower case).
std::optional<ImageFormat> FormatNamed(const std::string& word);

// The formats' names ("PNG, JPEG or BMP"), their extensions (".png, .jpg,
// .jpeg or .bmp") and the words --format takes ("png, jpg or bmp"), for
// messages.
std::string FormatNames();
std::string FormatExtensions();
std::string FormatWords();

// Decodes whatever format `data` holds, parallel parts on `workers` (null:
// this thread alone). Throws ImageError.
RgbImage DecodeImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {},
                     TaskRunner* workers = nullptr);

// `image` in `format`, a PNG's image data compressed in segments on
// `workers` (null: this thread alone). Throws ImageError.
std::vector<std::uint8_t> EncodeImage(const RgbImage& image, ImageFormat format, const EncodeOptions& options = {},
                                      TaskRunner* workers = nullptr);

// What of `metadata` a file in `format` cannot hold, as a sentence for a
// warning ("BMP cannot hold ..."); empty when it holds all of it.
std::string MetadataLeftOut(const ImageMetadata& metadata, ImageFormat format);

}  // namespace filter_host

#endif
