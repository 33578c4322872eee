/*
 * Decodes JPEG data into bottom-up BGR pictures with their metadata, and encodes such pictures
 * back, through libjpeg. Decoding runs in two guarded steps, header then rows, with the size
 * check, the allocation and the metadata between them. Library errors return by longjmp, so each
 * function that calls setjmp gets plain pointers to its decoder or encoder and to its buffers; the
 * callers own the vectors and turn a false result into an ImageError. A caller may also keep the
 * coefficient arrays, which live in the decoder it passed in.
 */
#include "jpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "jpeg_library.h"

namespace filter_host {
namespace {

constexpr char kExifPrefix[] = "Exif\0";  // with the string's own NUL, six bytes
constexpr std::size_t kExifPrefixBytes = 6;
constexpr char kIccPrefix[] = "ICC_PROFILE";  // and its NUL: twelve bytes
constexpr std::size_t kIccPrefixBytes = 12;
// A marker's length field has sixteen bits and counts its own two bytes: 65535 - 2.
constexpr std::size_t kMaxMarkerData = 65533;

// The length is compared first, so a marker shorter than the prefix is never read past its end.
bool StartsWith(const jpeg_saved_marker_ptr marker, const char* prefix, std::size_t length) {
    return marker->data_length >= length && std::memcmp(marker->data, prefix, length) == 0;
}

// The profile from its APP2 pieces, each numbered 1 to N of N; nothing when
// a piece is missing, repeated or out of range.
std::vector<std::uint8_t> AssembleIccProfile(const jpeg_decompress_struct& info) {
    std::vector<std::vector<std::uint8_t>> pieces;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 2 || !StartsWith(marker, kIccPrefix, kIccPrefixBytes) ||
            marker->data_length < kIccPrefixBytes + 2) {
            continue;
        }
        const std::size_t sequence = marker->data[kIccPrefixBytes];
        const std::size_t count = marker->data[kIccPrefixBytes + 1];
        if (pieces.empty()) {
            // The first piece found fixes N; a later piece that states another count voids the
            // whole profile.
            pieces.resize(count);
        }
        // A count of zero ends here too, as no sequence number lies between 1 and 0. These checks
        // also keep the index sequence - 1 within the vector.
        if (count != pieces.size() || sequence == 0 || sequence > count || !pieces[sequence - 1].empty()) {
            return {};
        }
        pieces[sequence - 1].assign(marker->data + kIccPrefixBytes + 2, marker->data + marker->data_length);
    }
    std::vector<std::uint8_t> profile;
    for (const std::vector<std::uint8_t>& piece : pieces) {
        // An empty slot is a number that never came, or a piece that carried no data. With no APP2
        // pieces at all the loop does not run and the profile is empty.
        if (piece.empty()) {
            return {};
        }
        profile.insert(profile.end(), piece.begin(), piece.end());
    }
    return profile;
}

// The resolution of a JFIF header in pixels per metre, or as a ratio; the
// usual 1:1 without units says nothing.
std::optional<ImageMetadata::Resolution> JfifResolution(const jpeg_decompress_struct& info) {
    // A density of zero carries no resolution, and as half of a ratio it would be meaningless.
    if (info.saw_JFIF_marker == 0 || info.X_density == 0 || info.Y_density == 0) {
        return std::nullopt;
    }
    // Unit 1 is dots per inch, unit 2 dots per centimetre. 300 dots per inch gives 300 / 0.0254 =
    // 11811 per metre; 118 per centimetre gives 11800.
    if (info.density_unit == 1 || info.density_unit == 2) {
        const double metresPerUnit = info.density_unit == 1 ? 0.0254 : 0.01;
        const auto perMetre = [metresPerUnit](unsigned density) {
            return static_cast<std::uint32_t>(std::lround(density / metresPerUnit));
        };
        return ImageMetadata::Resolution{perMetre(info.X_density), perMetre(info.Y_density), true};
    }
    if (info.X_density == info.Y_density) {
        return std::nullopt;
    }
    return ImageMetadata::Resolution{info.X_density, info.Y_density, false};
}

// Relies on ReadJpegHeader having asked for these markers to be saved. It must run before
// jpeg_finish_decompress, which releases the marker list.
ImageMetadata JpegMetadataOf(const jpeg_decompress_struct& info) {
    ImageMetadata metadata;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        // The first EXIF marker with content wins; later ones are ignored. Other data may share
        // APP1, hence the prefix check.
        if (marker->marker == JPEG_APP0 + 1 && metadata.exif.empty() &&
            StartsWith(marker, kExifPrefix, kExifPrefixBytes)) {
            metadata.exif.assign(marker->data + kExifPrefixBytes, marker->data + marker->data_length);
        } else if (marker->marker == JPEG_COM) {
            metadata.texts.push_back({"Comment", std::string(marker->data, marker->data + marker->data_length), false});
        }
    }
    metadata.iccProfile = AssembleIccProfile(info);
    metadata.resolution = JfifResolution(info);
    return metadata;
}

// The JFIF density for a resolution: dots per inch, or a ratio brought
// within sixteen bits.
void SetJfifDensity(jpeg_compress_struct* info, const ImageMetadata::Resolution& resolution) {
    if (resolution.perMetre) {
        const auto dotsPerInch = [](std::uint32_t perMetre) {
            // 11811 per metre comes back as 300 dots per inch. A very small value, such as 10 per
            // metre, would round to 0, which JfifResolution takes as no resolution, so it is
            // raised to 1.
            return static_cast<UINT16>(std::clamp<long>(std::lround(perMetre * 0.0254), 1, 65535));
        };
        info->density_unit = 1;
        info->X_density = dotsPerInch(resolution.x);
        info->Y_density = dotsPerInch(resolution.y);
        return;
    }
    std::uint32_t x = resolution.x;
    std::uint32_t y = resolution.y;
    // Both sides are halved together to keep the ratio: 100000:50000 becomes 50000:25000. The
    // floor of 1 keeps a very uneven ratio from reaching zero.
    while (x > 65535 || y > 65535) {
        x = std::max<std::uint32_t>(x / 2, 1);
        y = std::max<std::uint32_t>(y / 2, 1);
    }
    info->density_unit = 0;
    info->X_density = static_cast<UINT16>(x);
    info->Y_density = static_cast<UINT16>(y);
}

// EXIF, the profile and the comments, after the JFIF header. EXIF too large
// for one marker, like a comment, cannot be stored and is left out.
void WriteJpegMetadata(jpeg_compress_struct* info, const ImageMetadata* metadata, std::uint8_t* exifMarker) {
    const std::size_t exifBytes = metadata->exif.size();
    // With the six prefix bytes, at most 65527 bytes of EXIF fit.
    if (exifBytes > 0 && exifBytes + kExifPrefixBytes <= kMaxMarkerData) {
        std::memcpy(exifMarker, kExifPrefix, kExifPrefixBytes);
        std::memcpy(exifMarker + kExifPrefixBytes, metadata->exif.data(), exifBytes);
        jpeg_write_marker(info, JPEG_APP0 + 1, exifMarker, static_cast<unsigned>(exifBytes + kExifPrefixBytes));
    }
    if (!metadata->iccProfile.empty()) {
        // The library splits the profile into numbered APP2 pieces, the form AssembleIccProfile
        // joins again, so a profile may exceed one marker.
        jpeg_write_icc_profile(info, metadata->iccProfile.data(), static_cast<unsigned>(metadata->iccProfile.size()));
    }
    for (const ImageMetadata::Text& text : metadata->texts) {
        // Only texts under the keyword JpegMetadataOf gives to comments are written; a JPEG
        // comment has no place for another keyword.
        if (text.keyword == "Comment" && text.text.size() <= kMaxMarkerData) {
            jpeg_write_marker(info, JPEG_COM, reinterpret_cast<const JOCTET*>(text.text.data()),
                              static_cast<unsigned>(text.text.size()));
        }
    }
}

// Both spaces are decoded to CMYK rows of four samples per pixel, which need InkRowToBgr.
bool IsInk(J_COLOR_SPACE space) {
    return space == JCS_CMYK || space == JCS_YCCK;
}

bool ReadJpegHeader(JpegDecompressor* decoder, const std::uint8_t* data, std::size_t size) {
    // A libjpeg error jumps back here. No object with a destructor may be alive between this point
    // and the library calls, since longjmp would skip it; the same holds for the other functions
    // with setjmp.
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_create_decompress(&decoder->info);
    decoder->info.progress = &decoder->progress;
    jpeg_mem_src(&decoder->info, data, static_cast<unsigned long>(size));
    // Must come before jpeg_read_header, which otherwise drops these markers as it passes them.
    // 0xFFFF keeps each one whole.
    for (const int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_COM}) {
        jpeg_save_markers(&decoder->info, marker, 0xFFFF);
    }
    jpeg_read_header(&decoder->info, TRUE);
    switch (decoder->info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        // Grayscale is expanded to three equal channels as well, so rows can be decoded straight
        // into the picture.
        decoder->info.out_color_space = JCS_EXT_BGR;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        // The library turns YCCK into CMYK but does not convert either to BGR; that is left to
        // InkRowToBgr.
        decoder->info.out_color_space = JCS_CMYK;
        break;
    default:
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "unsupported colour space");
        return false;
    }
    return true;
}

// Ink values as Adobe's writers store them, inverted: 255 is no ink. Every
// CMYK JPEG libjpeg can read carries the Adobe marker that says so.
void InkRowToBgr(const std::uint8_t* ink, std::int32_t width, std::uint8_t* bgr) {
    for (std::int32_t x = 0; x < width; ++x, ink += 4, bgr += 3) {
        const unsigned black = ink[3];
        // Each colour is scaled by black, and adding 127 rounds to the nearest: 200 with black 128
        // gives (25600 + 127) / 255 = 100. Black 255 leaves a value unchanged, black 0 makes it 0.
        // Cyan, ink[0], goes to red, the last byte in BGR order.
        bgr[0] = static_cast<std::uint8_t>((ink[2] * black + 127) / 255);
        bgr[1] = static_cast<std::uint8_t>((ink[1] * black + 127) / 255);
        bgr[2] = static_cast<std::uint8_t>((ink[0] * black + 127) / 255);
    }
}

// With `coefficients`, in buffered-image mode: the whole file is read into
// the coefficient arrays first, the pixels decoded from them in one output
// pass (which decodes as the ordinary single pass does), and the arrays
// stay with the decoder.
bool ReadJpegRows(JpegDecompressor* decoder, RgbImage* image, std::uint8_t* inkRow,
                  jvirt_barray_ptr** coefficients) {
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    // Has to be set between reading the header and jpeg_start_decompress, which chooses its
    // working mode by it.
    info->buffered_image = coefficients != nullptr ? TRUE : FALSE;
    jpeg_start_decompress(info);
    // The rows are written into memory sized from the header, so a different output size would run
    // past it.
    if (info->output_width != static_cast<JDIMENSION>(image->width) ||
        info->output_height != static_cast<JDIMENSION>(image->height)) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "unexpected output size");
        return false;
    }
    if (coefficients != nullptr) {
        // A memory source never suspends (its end is a warning, an error
        // here); the scans are bounded as the single pass bounds them.
        for (int status = JPEG_REACHED_SOS; status != JPEG_REACHED_EOI; status = jpeg_consume_input(info)) {
            LimitScans(reinterpret_cast<j_common_ptr>(info));
            if (status == JPEG_SUSPENDED) {
                std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the data ended");
                return false;
            }
        }
        // All scans are in by now, so choosing the last one read gives the picture at full
        // quality.
        jpeg_start_output(info, info->input_scan_number);
    }
    while (info->output_scanline < info->output_height) {
        // libjpeg delivers the top row first, while the picture stores the bottom row first.
        std::uint8_t* row = image->TopDownRow(static_cast<std::int32_t>(info->output_scanline));
        JSAMPROW target = inkRow != nullptr ? inkRow : row;
        if (jpeg_read_scanlines(info, &target, 1) != 1) {
            std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "no more scanlines");
            return false;
        }
        if (inkRow != nullptr) {
            InkRowToBgr(inkRow, image->width, row);
        }
    }
    if (coefficients != nullptr) {
        jpeg_finish_output(info);
        *coefficients = jpeg_read_coefficients(info);
        // Returns without jpeg_finish_decompress, which would release the memory the arrays lie
        // in.
        return true;
    }
    jpeg_finish_decompress(info);
    return true;
}

// The shared path of ReadJpeg, which passes null `coefficients`, and ReadJpegKeepingCoefficients.
RgbImage DecodeJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, JpegDecompressor* decoder,
                    jvirt_barray_ptr** coefficients) {
    if (!LooksLikeJpeg(data, size)) {
        throw ImageError("not a JPEG file");
    }
    // jpeg_mem_src takes an unsigned long, which has 32 bits on Windows, so a larger size would be
    // cut short.
    if (size > std::numeric_limits<unsigned long>::max()) {
        throw ImageError("the JPEG file is too large");
    }
    if (!ReadJpegHeader(decoder, data, size)) {
        throw ImageError(std::string("bad JPEG: ") + decoder->failure.message);
    }
    // Checked before the picture is allocated, as the header alone states these sizes.
    CheckDimensions(decoder->info.image_width, decoder->info.image_height, limits);
    RgbImage image(static_cast<std::int32_t>(decoder->info.image_width),
                   static_cast<std::int32_t>(decoder->info.image_height));
    // The pixels have three channels either way, so the flag records what the file held;
    // EncodeJpeg consults it.
    image.grayscale = decoder->info.jpeg_color_space == JCS_GRAYSCALE;
    image.metadata = JpegMetadataOf(decoder->info);
    std::vector<std::uint8_t> inkRow;
    if (IsInk(decoder->info.jpeg_color_space)) {
        // Left empty for other colour spaces, which tells ReadJpegRows to decode straight into the
        // picture.
        inkRow.resize(4 * static_cast<std::size_t>(image.width));
    }
    if (!ReadJpegRows(decoder, &image, inkRow.empty() ? nullptr : inkRow.data(), coefficients)) {
        throw ImageError(std::string("bad JPEG: ") + decoder->failure.message);
    }
    return image;
}

// With `grayRow` (room for one row of samples) the picture is written as
// grayscale from the first channel of each pixel.
bool WriteJpegRows(JpegCompressor* encoder, const RgbImage* image, const JpegWriteOptions* options,
                   std::uint8_t* grayRow, std::uint8_t* exifMarker) {
    if (setjmp(encoder->failure.jump)) {
        return false;
    }
    jpeg_compress_struct* info = &encoder->info;
    jpeg_create_compress(info);
    // The library allocates this buffer and enlarges it as needed; its final address and size are
    // set by jpeg_finish_compress.
    jpeg_mem_dest(info, &encoder->buffer, &encoder->bufferSize);
    info->image_width = static_cast<JDIMENSION>(image->width);
    info->image_height = static_cast<JDIMENSION>(image->height);
    info->input_components = grayRow != nullptr ? 1 : 3;
    info->in_color_space = grayRow != nullptr ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // Needs in_color_space set first, and overwrites quality, sampling and density, so those are
    // set after it.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, options->quality, TRUE);
    // The luma's sampling factors against the chroma's one each.
    const ChromaSampling sampling = options->sampling != ChromaSampling::Automatic ? options->sampling
                                    : options->quality >= 90                      ? ChromaSampling::Full444
                                                                                  : ChromaSampling::Quarter420;
    // Grayscale has a single component, so there is no chroma to sample against. Full444 gives
    // luma 1x1, Quarter420 2x2, and the remaining choice 2x1. With Automatic, quality 90 takes
    // Full444 and 89 Quarter420.
    if (grayRow == nullptr) {
        info->comp_info[0].h_samp_factor = sampling == ChromaSampling::Full444 ? 1 : 2;
        info->comp_info[0].v_samp_factor = sampling == ChromaSampling::Quarter420 ? 2 : 1;
    }
    if (options->progressive) {
        jpeg_simple_progression(info);
    }
    // The density goes into the JFIF header, which jpeg_start_compress writes, so it must be set
    // before that call.
    SetJpegDensity(info, image->metadata);
    jpeg_start_compress(info, TRUE);
    // Markers can be written only after jpeg_start_compress and before the first scanline.
    WriteJpegMarkers(info, image->metadata, exifMarker);
    while (info->next_scanline < info->image_height) {
        // libjpeg's row type is not const, but compressing only reads the rows.
        JSAMPROW row = const_cast<JSAMPROW>(image->TopDownRow(static_cast<std::int32_t>(info->next_scanline)));
        if (grayRow != nullptr) {
            for (JDIMENSION x = 0; x < info->image_width; ++x) {
                grayRow[x] = row[3 * x];
            }
            row = grayRow;
        }
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

}  // namespace

// The start-of-image marker, then the 0xFF that opens the next marker.
bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

RgbImage ReadJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    JpegDecompressor decoder;
    return DecodeJpeg(data, size, limits, &decoder, nullptr);
}

// `kept` holds the decoder that owns the arrays, so it must outlive every use of them.
RgbImage ReadJpegKeepingCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                                     const ReadLimits& limits) {
    return DecodeJpeg(data, size, limits, &kept->decoder, &kept->arrays);
}

// Reads the coefficients without decoding pixels or saving metadata markers. It reports failure by
// returning false, with the reason in the decoder's failure message, where ReadJpeg throws.
bool ReadJpegCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                          const ReadLimits& limits) {
    JpegDecompressor* decoder = &kept->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_create_decompress(&decoder->info);
    decoder->info.progress = &decoder->progress;
    jpeg_mem_src(&decoder->info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder->info, TRUE);
    // As ReadJpeg bounds the picture before it allocates one.
    const std::uint64_t width = decoder->info.image_width;
    // In 64 bits the product cannot wrap. Under the default limits 20000 x 20000 is refused: each
    // side is allowed, but 400 million pixels exceed 2^28.
    const std::uint64_t height = decoder->info.image_height;
    if (width == 0 || height == 0 || width > static_cast<std::uint64_t>(limits.maxSide) ||
        height > static_cast<std::uint64_t>(limits.maxSide) || width * height > limits.maxPixels) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the picture is too large");
        return false;
    }
    kept->arrays = jpeg_read_coefficients(&decoder->info);
    return true;
}

std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image, const JpegWriteOptions& options) {
    JpegCompressor encoder;
    // The flag alone is not enough, since the pixels may have gained colour after decoding; one
    // channel is written only when every pixel is still gray. An empty row means colour.
    std::vector<std::uint8_t> grayRow(image.grayscale && AllPixelsGray(image) ? static_cast<std::size_t>(image.width) : 0);
    std::vector<std::uint8_t> exifMarker(JpegExifMarkerBytes(image.metadata));
    if (!WriteJpegRows(&encoder, &image, &options, grayRow.empty() ? nullptr : grayRow.data(), exifMarker.data())) {
        throw ImageError(std::string("cannot encode JPEG: ") + encoder.failure.message);
    }
    // Copied, so that the result does not depend on the encoder, which ends with this call.
    return std::vector<std::uint8_t>(encoder.buffer, encoder.buffer + encoder.bufferSize);
}

// Without a resolution this leaves the unitless 1:1 that JfifResolution reads back as none. Call
// it before jpeg_start_compress.
void SetJpegDensity(jpeg_compress_struct* info, const ImageMetadata& metadata) {
    info->density_unit = 0;
    info->X_density = 1;
    info->Y_density = 1;
    if (metadata.resolution) {
        SetJfifDensity(info, *metadata.resolution);
    }
}

// `exifMarker` must have room for JpegExifMarkerBytes(metadata) bytes, because prefix and EXIF are
// joined there into one marker. The caller supplies it so that no vector is alive when a library
// error jumps.
void WriteJpegMarkers(jpeg_compress_struct* info, const ImageMetadata& metadata, std::uint8_t* exifMarker) {
    WriteJpegMetadata(info, &metadata, exifMarker);
}

// 1000 bytes of EXIF need 1006. The size is never zero, even without EXIF.
std::size_t JpegExifMarkerBytes(const ImageMetadata& metadata) {
    return kExifPrefixBytes + metadata.exif.size();
}

}  // namespace filter_host
