/*
 * Turns fixture descriptions into the bytes of PNG, JPEG and BMP files, and also makes ICC
 * profiles and random pictures, all in memory. The PNG and JPEG encoders share one shape: the
 * public function creates the library's struct and owns the output, while a helper arms setjmp and
 * makes the library calls, so a library error comes back as false and then as an empty vector. The
 * BMP builders use no library and write fields at fixed offsets, leaving unwritten ones zero.
 * JpegStatingSize works on a finished JPEG, patching its header and cutting its data.
 */
#include "image_fixtures.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <jpeglib.h>

namespace test_support {
namespace {

// Packs one row as PNG stores it: 16-bit samples high byte first, smaller ones from the top bit of
// each byte down. At depth 2 the samples 1, 2, 3, 0 become 0x40 | 0x20 | 0x0C = 0x6C. Samples must
// fit the depth, since nothing masks them and a larger one would spill into its neighbours.
std::vector<std::uint8_t> PackRow(const std::vector<std::uint32_t>& samples, int bitDepth) {
    std::vector<std::uint8_t> packed;
    if (bitDepth == 16) {
        for (const std::uint32_t sample : samples) {
            packed.push_back(static_cast<std::uint8_t>(sample >> 8));
            packed.push_back(static_cast<std::uint8_t>(sample));
        }
        return packed;
    }
    const auto depth = static_cast<std::size_t>(bitDepth);
    // Rounds up to whole bytes: three 1-bit samples take (3 + 7) / 8 = 1 byte, the unused low bits
    // staying zero.
    packed.assign((samples.size() * depth + 7) / 8, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t bit = i * depth;
        packed[bit / 8] = static_cast<std::uint8_t>(packed[bit / 8] | samples[i] << (8 - depth - bit % 8));
    }
    return packed;
}

void AppendToVector(png_structp png, png_bytep data, std::size_t length) {
    auto* output = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    output->insert(output->end(), data, data + length);
}

// A null flush callback would make libpng install its stdio one, which takes the I/O pointer for a
// FILE; here it is a vector.
void FlushNothing(png_structp) {}

bool WritePng(png_structp png, png_infop info, const PngFixture* fixture, png_bytepp rows,
              std::vector<std::uint8_t>* output) {
    // The jump target must be set before the first libpng call that can fail, because libpng's
    // default error handler jumps here.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, output, AppendToVector, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(fixture->width), static_cast<png_uint_32>(fixture->height),
                 fixture->bitDepth, fixture->colorType,
                 fixture->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!fixture->paletteRgb.empty()) {
        std::vector<png_color> palette;
        // Stops before an incomplete last entry: 7 bytes give two colours and the seventh is
        // ignored.
        for (std::size_t i = 0; i + 2 < fixture->paletteRgb.size(); i += 3) {
            palette.push_back({fixture->paletteRgb[i], fixture->paletteRgb[i + 1], fixture->paletteRgb[i + 2]});
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (!fixture->paletteAlpha.empty()) {
        png_set_tRNS(png, info, fixture->paletteAlpha.data(), static_cast<int>(fixture->paletteAlpha.size()),
                     nullptr);
    }
    png_write_info(png, info);
    // Goes over the rows once per Adam7 pass by itself when the fixture is interlaced. It reads as
    // many row pointers as the stated height, so the fixture must supply that many rows.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, and OnJpegError
// casts that to the whole struct to find the jump buffer.
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would exit the whole test process.
[[noreturn]] void OnJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

bool WriteJpeg(jpeg_compress_struct* info, JpegFailure* failure, const JpegFixture* fixture,
               unsigned char** buffer, unsigned long* size) {
    if (setjmp(failure->jump)) {
        return false;
    }
    jpeg_create_compress(info);
    jpeg_mem_dest(info, buffer, size);
    info->image_width = static_cast<JDIMENSION>(fixture->width);
    info->image_height = static_cast<JDIMENSION>(fixture->height);
    info->input_components = fixture->components;
    info->in_color_space = static_cast<J_COLOR_SPACE>(fixture->colorSpace);
    // Picks its defaults from the input colour space, so that must be set first. It also resets
    // the JFIF and density fields, so the fixture's values for those have to come after it.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, fixture->quality, TRUE);
    // Full-resolution colour: no chroma blur across the fixture's blocks.
    info->comp_info[0].h_samp_factor = 1;
    info->comp_info[0].v_samp_factor = 1;
    if (fixture->progressive) {
        jpeg_simple_progression(info);
    }
    info->write_JFIF_header = fixture->jfifHeader ? TRUE : FALSE;
    info->density_unit = static_cast<UINT8>(fixture->densityUnit);
    info->X_density = static_cast<UINT16>(fixture->xDensity);
    info->Y_density = static_cast<UINT16>(fixture->yDensity);
    // Writes the start of the file and the JFIF header. Extra markers are accepted only between
    // this call and the first scanline.
    jpeg_start_compress(info, TRUE);
    for (const auto& marker : fixture->markers) {
        jpeg_write_marker(info, marker.first, marker.second.data(), static_cast<unsigned>(marker.second.size()));
    }
    // libjpeg treats an empty profile as an error, so it is skipped here. A long one is split over
    // several APP2 markers.
    if (!fixture->iccProfile.empty()) {
        jpeg_write_icc_profile(info, fixture->iccProfile.data(), static_cast<unsigned>(fixture->iccProfile.size()));
    }
    for (const auto& marker : fixture->markersAfterProfile) {
        jpeg_write_marker(info, marker.first, marker.second.data(), static_cast<unsigned>(marker.second.size()));
    }
    const std::size_t rowBytes = static_cast<std::size_t>(fixture->width) * static_cast<std::size_t>(fixture->components);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row.
    // The samples must hold height times rowBytes bytes.
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(fixture->samples.data() + info->next_scanline * rowBytes);
        jpeg_write_scanlines(info, &row, 1);
    }
    // Flushes the last data and stores the final buffer and size through the pointers given to
    // jpeg_mem_dest.
    jpeg_finish_compress(info);
    return true;
}

// Little-endian, as BMP fields are: 0x1234 is stored as 0x34, 0x12. Higher bits are dropped, and
// the vector must already reach past the field.
void PutU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::vector<std::uint8_t> EncodePngFixture(const PngFixture& fixture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::vector<std::uint8_t>> packedRows;
    std::vector<png_bytep> rows;
    for (const std::vector<std::uint32_t>& row : fixture.rows) {
        packedRows.push_back(PackRow(row, fixture.bitDepth));
    }
    for (std::vector<std::uint8_t>& row : packedRows) {
        rows.push_back(row.data());
    }
    std::vector<std::uint8_t> output;
    const bool written = WritePng(png, info, &fixture, rows.data(), &output);
    png_destroy_write_struct(&png, &info);
    // After a failure the output may already hold the signature and some chunks, so it is dropped
    // whole.
    return written ? output : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> EncodeJpegFixture(const JpegFixture& fixture) {
    jpeg_compress_struct info;
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if creation itself
    // fails.
    std::memset(&info, 0, sizeof info);
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.manager);
    // Must follow jpeg_std_error, which fills in every handler.
    failure.manager.error_exit = OnJpegError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool written = WriteJpeg(&info, &failure, &fixture, &buffer, &size);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> output;
    if (written) {
        output.assign(buffer, buffer + size);
    }
    // jpeg_mem_dest allocates with malloc when given a null buffer, and the caller has to free it.
    std::free(buffer);
    return output;
}

std::vector<std::uint8_t> JpegStatingSize(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height,
                                          std::size_t scanBytes) {
    // Starts after the two-byte start marker. The bound keeps the furthest byte touched, at + 8,
    // inside the file.
    for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)) {
            // The marker, a two-byte length and a precision byte come first, then height before
            // width, high byte first: 300 is stored as 0x01, 0x2C.
            jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<std::uint8_t>(height);
            jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<std::uint8_t>(width);
        }
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA) {
            const auto length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
            // The scan header's length counts its own two bytes but not the marker. With the
            // marker at 600, a length of 12 and scanBytes 10, the file is cut to 600 + 2 + 12 + 10
            // = 624 bytes. The minimum keeps a short file from being extended with zeros.
            jpeg.resize(std::min(jpeg.size(), at + 2 + length + scanBytes));
            break;
        }
    }
    return jpeg;
}

// An OS/2 1.x bitmap: a 12-byte header of 16-bit fields, then the palette
// (three bytes an entry, as the fixture gives it) and the pixels.
std::vector<std::uint8_t> BuildCoreBmpFixture(const BmpFixture& fixture) {
    const std::size_t pixelOffset = 14 + 12 + fixture.palette.size();
    std::vector<std::uint8_t> file(pixelOffset + fixture.pixels.size(), 0);
    file[0] = 'B';
    file[1] = 'M';
    PutU32(file, 10, fixture.overridePixelOffset ? fixture.pixelOffset : static_cast<std::uint32_t>(pixelOffset));
    PutU32(file, 14, 12);
    PutU16(file, 18, static_cast<std::uint32_t>(fixture.width));
    PutU16(file, 20, static_cast<std::uint32_t>(fixture.height));
    PutU16(file, 22, fixture.planes);
    PutU16(file, 24, fixture.bitsPerPixel);
    std::copy(fixture.palette.begin(), fixture.palette.end(), file.begin() + 26);
    // The pixels go to their real place even when the header states an overridden offset.
    std::copy(fixture.pixels.begin(), fixture.pixels.end(), file.begin() + static_cast<std::ptrdiff_t>(pixelOffset));
    PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
    return file;
}

std::vector<std::uint8_t> BuildBmpFixture(const BmpFixture& fixture) {
    if (fixture.headerSize == 12) {
        return BuildCoreBmpFixture(fixture);
    }
    // Masks are written from byte 54 on. That is right after a 40-byte header, so there they need
    // room of their own: three masks put headerEnd at 14 + 40 + 12 = 66. In a longer header the
    // same bytes lie inside it.
    const bool masksAfterHeader = fixture.headerSize == 40 && !fixture.masks.empty();
    const std::size_t headerEnd = 14 + fixture.headerSize + (masksAfterHeader ? 4 * fixture.masks.size() : 0);
    const std::size_t pixelOffset = headerEnd + fixture.palette.size();
    // At least the 54 bytes of the fields written below, even for headers
    // that claim to be shorter.
    std::vector<std::uint8_t> file(std::max<std::size_t>(pixelOffset, 54), 0);
    file[0] = 'B';
    file[1] = 'M';
    PutU32(file, 10, fixture.overridePixelOffset ? fixture.pixelOffset : static_cast<std::uint32_t>(pixelOffset));
    PutU32(file, 14, fixture.headerSize);
    PutU32(file, 18, static_cast<std::uint32_t>(fixture.width));
    // A negative height keeps its two's complement bits: -2 is stored as FE FF FF FF.
    PutU32(file, 22, static_cast<std::uint32_t>(fixture.height));
    PutU16(file, 26, fixture.planes);
    PutU16(file, 28, fixture.bitsPerPixel);
    PutU32(file, 30, fixture.compression);
    PutU32(file, 46, fixture.coloursUsed);
    for (std::size_t i = 0; i < fixture.masks.size(); ++i) {
        if (54 + 4 * i + 4 > file.size()) {
            file.resize(54 + 4 * i + 4, 0);
        }
        PutU32(file, 54 + 4 * i, fixture.masks[i]);
    }
    std::copy(fixture.palette.begin(), fixture.palette.end(), file.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    file.insert(file.end(), fixture.pixels.begin(), fixture.pixels.end());
    // Written last, once masks and pixels have stopped changing the file's length.
    PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
    return file;
}

std::vector<std::uint8_t> IccProfile(const char* colourSpace, std::size_t padding) {
    // A 128-byte header and a four-byte tag count, which stays zero.
    std::vector<std::uint8_t> profile(132 + padding, 0);
    std::uint32_t noise = 12345;
    for (std::size_t i = 132; i < profile.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // The fixed start value makes the noise the same on each call.
        profile[i] = static_cast<std::uint8_t>(noise >> 24);
    }
    const auto putBigEndian = [&profile](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            profile[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
    };
    putBigEndian(0, static_cast<std::uint32_t>(profile.size()));
    putBigEndian(8, 0x02100000);
    std::memcpy(profile.data() + 12, "mntr", 4);
    std::memcpy(profile.data() + 16, colourSpace, 4);
    std::memcpy(profile.data() + 20, "XYZ ", 4);
    std::memcpy(profile.data() + 36, "acsp", 4);
    putBigEndian(68, 0x0000F6D6);  // the D50 illuminant, X
    putBigEndian(72, 0x00010000);  // Y
    putBigEndian(76, 0x0000D32D);  // Z
    return profile;
}

// Draws one generator value per byte, row by row through BottomUpRow, so changing the loop order
// would change the picture a given seed yields.
filter_host::RgbImage RandomPicture(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    filter_host::RgbImage image(width, height);
    std::mt19937 random(seed);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(width); ++i) {
            image.BottomUpRow(y)[i] = static_cast<std::uint8_t>(random());
        }
    }
    return image;
}

}  // namespace test_support
