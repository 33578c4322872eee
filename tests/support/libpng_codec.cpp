// libpng reading and writing PNG files in the host's pixel layout: the
// reference that the host's own PNG code is held to in tests.
#include "libpng_codec.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "png_image_data.h"

namespace test_support {

using filter_host::AllPixelsGray;
using filter_host::AppendPngImageData;
using filter_host::CheckDimensions;
using filter_host::ImageError;
using filter_host::ImageMetadata;
using filter_host::PngColour;
using filter_host::PngWriteOptions;
using filter_host::ReadLimits;
using filter_host::RgbImage;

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
bool ReadPngHeader(png_structp png, png_infop info, LibpngMemory* input, const ReadLimits* limits,
                   PngGeometry* geometry) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, input, ReadLibpngMemory);
    png_set_user_limits(png, static_cast<png_uint_32>(limits->maxSide), static_cast<png_uint_32>(limits->maxSide));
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

// Everything the file says besides the pixels that we carry. libpng has
// checked each chunk as it read it, and dropped those it found bad.
ImageMetadata PngMetadataOf(png_structp png, png_infop info) {
    ImageMetadata metadata;
    metadata.iccProfile = LibpngIccProfile(png, info);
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
    png_textp texts = nullptr;
    int textCount = 0;
    png_get_text(png, info, &texts, &textCount);
    for (int i = 0; i < textCount; ++i) {
        const png_text& entry = texts[i];
        const bool international = entry.compression == PNG_ITXT_COMPRESSION_NONE || entry.compression == PNG_ITXT_COMPRESSION_zTXt;
        const std::size_t length = international ? entry.itxt_length : entry.text_length;
        metadata.texts.push_back({entry.key, std::string(entry.text != nullptr ? entry.text : "", length), international});
    }
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0) {
        metadata.exif.assign(exif, exif + exifLength);
    }
    return metadata;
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

std::vector<std::uint8_t> LibpngIccProfile(png_structp png, png_infop info) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(profile, profile + length);
}

void ReadLibpngMemory(png_structp png, png_bytep out, std::size_t length) {
    auto* input = static_cast<LibpngMemory*>(png_get_io_ptr(png));
    if (length > input->size - input->position) {
        png_error(png, "the file ends before the picture does");
    }
    std::memcpy(out, input->data + input->position, length);
    input->position += length;
}

filter_host::RgbImage ReadPngWithLibpng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        throw ImageError("not a PNG file");
    }
    CheckHeaderSize(data, size, limits);
    PngFailure failure{};
    PngReadStruct reader(&failure);
    LibpngMemory input{data, size, 0};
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
    return image;
}

std::vector<std::uint8_t> EncodePngWithLibpng(const filter_host::RgbImage& image, const filter_host::PngWriteOptions& options) {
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

}  // namespace test_support
