#include "png_codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "metadata_budget.h"
#include "png_image_data.h"

namespace filter_host {
namespace {

// libpng reports errors by longjmp. Every frame it jumps over or into holds
// only trivially destructible objects: the functions that call setjmp take
// raw pointers, and the owning C++ objects live in their callers.
struct PngFailure {
    char message[256];
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

// Benign problems (a bad ancillary chunk, say) are skipped by libpng itself;
// they do not change the pixels and are not worth a line on the terminal.
void OnPngWarning(png_structp, png_const_charp) {}

struct MemoryInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

void ReadFromMemory(png_structp png, png_bytep out, std::size_t length) {
    auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (length > input->size - input->position) {
        png_error(png, "the file ends before the picture does");
    }
    std::memcpy(out, input->data + input->position, length);
    input->position += length;
}

class PngReadStruct {
public:
    explicit PngReadStruct(PngFailure* failure)
        : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, OnPngError, OnPngWarning)),
          info(png != nullptr ? png_create_info_struct(png) : nullptr) {
        if (info == nullptr) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            throw ImageError("out of memory for the PNG decoder");
        }
    }
    ~PngReadStruct() { png_destroy_read_struct(&png, &info, nullptr); }
    PngReadStruct(const PngReadStruct&) = delete;
    PngReadStruct& operator=(const PngReadStruct&) = delete;

    png_structp png;
    png_infop info;
};

struct PngGeometry {
    png_uint_32 width;
    png_uint_32 height;
    std::size_t rowBytes;
    bool grayscale;
};

// Reads the header and asks libpng for 8-bit blue-green-red rows whatever the
// file holds. False (with the reason in the failure) when the file is bad.
bool ReadPngHeader(png_structp png, png_infop info, MemoryInput* input, const ReadLimits* limits,
                   PngGeometry* geometry) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, input, ReadFromMemory);
    png_set_user_limits(png, static_cast<png_uint_32>(limits->maxSide), static_cast<png_uint_32>(limits->maxSide));
    // Read by PngBudgetedMetadata instead, which inflates no further than
    // the budget; libpng would inflate and keep every one of them whole.
    static constexpr png_byte kBudgetedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kBudgetedChunks, 5);
    png_read_info(png, info);
    geometry->grayscale = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) == 0;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    geometry->width = png_get_image_width(png, info);
    geometry->height = png_get_image_height(png, info);
    geometry->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool ReadPngRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    // With the info, so that text after the image data is kept too.
    png_read_end(png, info);
    return true;
}

// The colour and resolution chunks, as libpng checked them; it drops those
// it finds bad.
ImageMetadata PngMetadataOf(png_structp png, png_infop info) {
    ImageMetadata metadata;
    int intent = 0;
    if (png_get_sRGB(png, info, &intent) != 0) {
        metadata.srgbIntent = intent;
    }
    png_fixed_point gamma = 0;
    if (png_get_valid(png, info, PNG_INFO_gAMA) != 0 && png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma > 0) {
        metadata.gamma = static_cast<std::uint32_t>(gamma);
    }
    png_fixed_point c[8] = {};
    if (png_get_valid(png, info, PNG_INFO_cHRM) != 0 &&
        png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
        std::array<std::uint32_t, 8> points{};
        for (std::size_t i = 0; i < 8; ++i) {
            points[i] = static_cast<std::uint32_t>(std::max(c[i], 0));
        }
        metadata.chromaticities = points;
    }
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && x > 0 && y > 0) {
        metadata.resolution = ImageMetadata::Resolution{x, y, unit == PNG_RESOLUTION_METER};
    }
    return metadata;
}

// The zlib stream `data` inflated, when it holds no more than `cap`
// bytes: inflating stops at the cap, so a bomb costs no more than that.
enum class Inflation { Done, BeyondCap, Corrupt };

Inflation InflateWithin(const std::uint8_t* data, std::size_t size, std::size_t cap, std::string& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw std::bad_alloc();
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    constexpr std::size_t kStep = std::size_t{1} << 16;
    int status = Z_OK;
    out.clear();
    while (status == Z_OK && out.size() <= cap) {
        const std::size_t had = out.size();
        out.resize(had + std::min(std::max(kStep, had), cap + 1 - had));
        stream.next_out = reinterpret_cast<Bytef*>(&out[had]);
        stream.avail_out = static_cast<uInt>(out.size() - had);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            break;  // the stream ends before its end
        }
    }
    inflateEnd(&stream);
    if (out.size() > cap) {
        out.clear();
        return Inflation::BeyondCap;
    }
    return status == Z_STREAM_END ? Inflation::Done : Inflation::Corrupt;
}

std::uint32_t ChunkBigEndian(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// A chunk's data split at its NULs: the keyword (1 to 79 bytes, as PNG
// allows) and what follows it.
struct KeywordAndRest {
    std::string keyword;
    const std::uint8_t* rest;
    std::size_t restSize;
};

std::optional<KeywordAndRest> SplitKeyword(const std::uint8_t* data, std::size_t size) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, std::min<std::size_t>(size, 80)));
    if (end == nullptr || end == data) {
        return std::nullopt;
    }
    const auto length = static_cast<std::size_t>(end - data);
    return KeywordAndRest{std::string(data, end), end + 1, size - length - 1};
}

// Reads the metadata chunks into `metadata` within `budget`.
class PngMetadataReader {
public:
    PngMetadataReader(ImageMetadata& target, MetadataBudget& readerBudget) : metadata(target), budget(readerBudget) {}

    void Chunk(const char* type, const std::uint8_t* data, std::size_t size) {
        if (std::memcmp(type, "tEXt", 4) == 0) {
            PlainText(data, size);
        } else if (std::memcmp(type, "zTXt", 4) == 0) {
            CompressedText(data, size);
        } else if (std::memcmp(type, "iTXt", 4) == 0) {
            InternationalText(data, size);
        } else if (std::memcmp(type, "iCCP", 4) == 0) {
            Profile(data, size);
        } else if (std::memcmp(type, "eXIf", 4) == 0) {
            Exif(data, size);
        }
    }

private:
    void AddText(std::string keyword, std::string text, bool international) {
        if (budget.Keep(keyword.size() + text.size())) {
            metadata.texts.push_back({std::move(keyword), std::move(text), international});
        } else {
            budget.Drop("text chunk");
        }
    }

    // Inflates into `out` within what the budget leaves once `besides`
    // bytes are counted; false when corrupt, or beyond it (then dropped as
    // a `kind`).
    bool Inflate(const std::uint8_t* data, std::size_t size, std::size_t besides, const char* kind, std::string& out) {
        const std::size_t cap = budget.InflationCap() > besides ? budget.InflationCap() - besides : 0;
        const Inflation inflation = InflateWithin(data, size, cap, out);
        budget.Inflated(inflation == Inflation::BeyondCap ? cap + 1 : out.size());
        if (inflation == Inflation::BeyondCap) {
            budget.Drop(kind);
        }
        return inflation == Inflation::Done;
    }

    void PlainText(const std::uint8_t* data, std::size_t size) {
        if (const std::optional<KeywordAndRest> split = SplitKeyword(data, size)) {
            AddText(split->keyword, std::string(split->rest, split->rest + split->restSize), false);
        }
    }

    void CompressedText(const std::uint8_t* data, std::size_t size) {
        const std::optional<KeywordAndRest> split = SplitKeyword(data, size);
        std::string text;
        if (split && split->restSize > 0 && split->rest[0] == 0 &&
            Inflate(split->rest + 1, split->restSize - 1, split->keyword.size(), "text chunk", text)) {
            AddText(split->keyword, std::move(text), false);
        }
    }

    // Keyword, compression flag and method, language tag, translated
    // keyword, then the UTF-8 text.
    void InternationalText(const std::uint8_t* data, std::size_t size) {
        const std::optional<KeywordAndRest> split = SplitKeyword(data, size);
        if (!split || split->restSize < 2 || split->rest[0] > 1 || split->rest[1] != 0) {
            return;
        }
        const bool compressed = split->rest[0] == 1;
        const std::uint8_t* at = split->rest + 2;
        const std::uint8_t* end = split->rest + split->restSize;
        for (int field = 0; field < 2; ++field) {
            const auto* nul = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
            if (nul == nullptr) {
                return;
            }
            at = nul + 1;
        }
        const auto textSize = static_cast<std::size_t>(end - at);
        if (!compressed) {
            AddText(split->keyword, std::string(at, end), true);
            return;
        }
        std::string text;
        if (Inflate(at, textSize, split->keyword.size(), "text chunk", text)) {
            AddText(split->keyword, std::move(text), true);
        }
    }

    // The first profile counts; PNG allows one.
    void Profile(const std::uint8_t* data, std::size_t size) {
        const std::optional<KeywordAndRest> split = SplitKeyword(data, size);
        if (profileSeen || !split || split->restSize == 0 || split->rest[0] != 0) {
            return;
        }
        profileSeen = true;
        std::string profile;
        if (Inflate(split->rest + 1, split->restSize - 1, 0, "ICC profile", profile)) {
            if (budget.Keep(profile.size())) {
                metadata.iccProfile.assign(profile.begin(), profile.end());
            } else {
                budget.Drop("ICC profile");
            }
        }
    }

    void Exif(const std::uint8_t* data, std::size_t size) {
        if (exifSeen || size == 0) {
            return;
        }
        exifSeen = true;
        if (budget.Keep(size)) {
            metadata.exif.assign(data, data + size);
        } else {
            budget.Drop("EXIF block");
        }
    }

    ImageMetadata& metadata;
    MetadataBudget& budget;
    bool profileSeen = false;
    bool exifSeen = false;
};

// The text, profile and EXIF chunks of the PNG file `data`, in file order,
// within the metadata budget; chunks whose CRC does not match are left out
// as corrupt, as libpng leaves out the others. Returns the sentence naming
// what the budget dropped, if anything.
std::string ReadBudgetedMetadata(const std::uint8_t* data, std::size_t size, ImageMetadata& metadata) {
    MetadataBudget budget;
    PngMetadataReader reader(metadata, budget);
    std::size_t at = 8;
    while (at + 12 <= size) {
        const std::size_t length = ChunkBigEndian(data + at);
        if (length > size - at - 12) {
            break;
        }
        const char* type = reinterpret_cast<const char*>(data + at + 4);
        if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        const std::uint8_t* chunkData = data + at + 8;
        const bool metadataChunk = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                                   std::memcmp(type, "iTXt", 4) == 0 || std::memcmp(type, "iCCP", 4) == 0 ||
                                   std::memcmp(type, "eXIf", 4) == 0;
        if (metadataChunk && crc32(0, data + at + 4, static_cast<uInt>(length + 4)) == ChunkBigEndian(chunkData + length)) {
            reader.Chunk(type, chunkData, length);
        }
        at += 12 + length;
    }
    return budget.DroppedSentence();
}

[[noreturn]] void ThrowPngFailure(const PngFailure& failure) {
    throw ImageError(std::string("bad PNG: ") + failure.message);
}

void WriteToMemory(png_structp png, png_bytep data, std::size_t length) {
    auto* output = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        output->insert(output->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    if (!stored) {
        png_error(png, "out of memory for the encoded picture");
    }
}

void FlushNothing(png_structp) {}

class PngWriteStruct {
public:
    explicit PngWriteStruct(PngFailure* failure)
        : png(png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, OnPngError, OnPngWarning)),
          info(png != nullptr ? png_create_info_struct(png) : nullptr) {
        if (info == nullptr) {
            png_destroy_write_struct(&png, nullptr);
            throw ImageError("out of memory for the PNG encoder");
        }
    }
    ~PngWriteStruct() { png_destroy_write_struct(&png, &info); }
    PngWriteStruct(const PngWriteStruct&) = delete;
    PngWriteStruct& operator=(const PngWriteStruct&) = delete;

    png_structp png;
    png_infop info;
};

// The chunks of `metadata` handed to libpng, which writes them before the
// image data: a profile, or else the colour chunks; resolution; text (long
// text compressed); EXIF. Benign errors are warnings, so that what libpng
// finds wrong in them (a profile that does not fit the colour type, say) is
// left out rather than failing the file.
void SetPngMetadata(png_structp png, png_infop info, const ImageMetadata& metadata, png_textp texts, int textCount) {
    png_set_benign_errors(png, 1);
    if (!metadata.iccProfile.empty()) {
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, metadata.iccProfile.data(),
                     static_cast<png_uint_32>(metadata.iccProfile.size()));
    } else {
        if (metadata.srgbIntent) {
            png_set_sRGB(png, info, *metadata.srgbIntent);
        }
        if (metadata.gamma) {
            png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(*metadata.gamma));
        }
        if (metadata.chromaticities) {
            const auto& c = *metadata.chromaticities;
            const auto point = [](std::uint32_t value) { return static_cast<png_fixed_point>(value); };
            png_set_cHRM_fixed(png, info, point(c[0]), point(c[1]), point(c[2]), point(c[3]), point(c[4]), point(c[5]),
                               point(c[6]), point(c[7]));
        }
    }
    if (metadata.resolution) {
        png_set_pHYs(png, info, metadata.resolution->x, metadata.resolution->y,
                     metadata.resolution->perMetre ? PNG_RESOLUTION_METER : PNG_RESOLUTION_UNKNOWN);
    }
    if (textCount > 0) {
        png_set_text(png, info, texts, textCount);
    }
    if (!metadata.exif.empty()) {
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(metadata.exif.size()),
                       const_cast<png_bytep>(metadata.exif.data()));
    }
}

// libpng's entries for the metadata's text; they point into `metadata`.
std::vector<png_text> PngTextsOf(const ImageMetadata& metadata) {
    constexpr std::size_t kCompressFrom = 1024;
    std::vector<png_text> texts;
    for (const ImageMetadata::Text& entry : metadata.texts) {
        png_text text{};
        text.key = const_cast<png_charp>(entry.keyword.c_str());
        text.text = const_cast<png_charp>(entry.text.c_str());
        const bool large = entry.text.size() >= kCompressFrom;
        if (entry.international) {
            text.compression = large ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
            text.itxt_length = entry.text.size();
        } else {
            text.compression = large ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
            text.text_length = entry.text.size();
        }
        texts.push_back(text);
    }
    return texts;
}

// The signature, the header and every chunk before the image data.
bool WritePngStart(png_structp png, png_infop info, const RgbImage* image, PngColour colour, png_textp texts,
                   int textCount, std::vector<std::uint8_t>* output) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, output, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height), 8,
                 colour == PngColour::Gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    SetPngMetadata(png, info, image->metadata, texts, textCount);
    png_write_info(png, info);
    return true;
}

// The image data is written beside libpng, which therefore does not know it
// is there and would refuse png_write_end: the closing chunk goes as a plain
// chunk instead.
bool WritePngEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    static constexpr png_byte kEnd[5] = "IEND";
    png_write_chunk(png, kEnd, nullptr, 0);
    return true;
}

// The picture's size from the header chunk, checked before libpng sees the
// file, so that a size beyond the limits is refused in our words, not as
// libpng's "Invalid IHDR data".
void CheckHeaderSize(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    constexpr std::size_t kHeaderEnd = 8 + 8 + 8;  // signature, chunk length and type, width and height
    if (size < kHeaderEnd || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return;  // libpng says what is wrong
    }
    const auto bigEndian = [data](std::size_t at) {
        return static_cast<std::uint32_t>(data[at]) << 24 | static_cast<std::uint32_t>(data[at + 1]) << 16 |
               static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
    };
    CheckDimensions(bigEndian(16), bigEndian(20), limits);
}

}  // namespace

bool LooksLikePng(const std::uint8_t* data, std::size_t size) {
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

RgbImage ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (!LooksLikePng(data, size)) {
        throw ImageError("not a PNG file");
    }
    CheckHeaderSize(data, size, limits);
    PngFailure failure{};
    PngReadStruct reader(&failure);
    MemoryInput input{data, size, 0};
    PngGeometry geometry{};
    if (!ReadPngHeader(reader.png, reader.info, &input, &limits, &geometry)) {
        ThrowPngFailure(failure);
    }
    CheckDimensions(geometry.width, geometry.height, limits);
    RgbImage image(static_cast<std::int32_t>(geometry.width), static_cast<std::int32_t>(geometry.height));
    image.grayscale = geometry.grayscale;
    if (geometry.rowBytes != 3 * static_cast<std::size_t>(image.width)) {
        throw ImageError("bad PNG: unexpected row layout after conversion");
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] = image.TopDownRow(y);
    }
    if (!ReadPngRows(reader.png, reader.info, rows.data())) {
        ThrowPngFailure(failure);
    }
    image.metadata = PngMetadataOf(reader.png, reader.info);
    image.metadata.dropped = ReadBudgetedMetadata(data, size, image.metadata);
    return image;
}

std::vector<std::uint8_t> EncodePng(const RgbImage& image, const PngWriteOptions& options) {
    PngFailure failure{};
    PngWriteStruct writer(&failure);
    std::vector<std::uint8_t> output;
    output.reserve(image.pixels.size() / 2 + 1024);
    const PngColour colour = image.grayscale && AllPixelsGray(image) ? PngColour::Gray : PngColour::Rgb;
    std::vector<png_text> texts = PngTextsOf(image.metadata);
    if (!WritePngStart(writer.png, writer.info, &image, colour, texts.data(), static_cast<int>(texts.size()),
                       &output)) {
        throw ImageError(std::string("cannot encode PNG: ") + failure.message);
    }
    AppendPngImageData(image, colour, options.compressionLevel, options.workers, output);
    if (!WritePngEnd(writer.png)) {
        throw ImageError(std::string("cannot encode PNG: ") + failure.message);
    }
    return output;
}

}  // namespace filter_host
