#include "png_codec.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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

bool ReadPngRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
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

// The signature, the header and every chunk before the image data.
bool WritePngStart(png_structp png, png_infop info, const RgbImage* image, PngColour colour,
                   std::vector<std::uint8_t>* output) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, output, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height), 8,
                 colour == PngColour::Gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    if (!ReadPngRows(reader.png, rows.data())) {
        ThrowPngFailure(failure);
    }
    return image;
}

std::vector<std::uint8_t> EncodePng(const RgbImage& image, const PngWriteOptions& options) {
    PngFailure failure{};
    PngWriteStruct writer(&failure);
    std::vector<std::uint8_t> output;
    output.reserve(image.pixels.size() / 2 + 1024);
    const PngColour colour = image.grayscale && AllPixelsGray(image) ? PngColour::Gray : PngColour::Rgb;
    if (!WritePngStart(writer.png, writer.info, &image, colour, &output)) {
        throw ImageError(std::string("cannot encode PNG: ") + failure.message);
    }
    AppendPngImageData(image, colour, options.compressionLevel, options.workers, output);
    if (!WritePngEnd(writer.png)) {
        throw ImageError(std::string("cannot encode PNG: ") + failure.message);
    }
    return output;
}

}  // namespace filter_host
