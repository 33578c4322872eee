/*
 * Decodes JPEG files to pixels or DCT coefficients through libjpeg, and encodes pixels back.
 * ReadJpegHeader creates the decoder and picks the output colours; the block arrays are then taken
 * over, before jpeg_start_decompress asks for them. Coefficients are read in buffered-image mode,
 * so pixels can be decoded from them later, by the same decoder or by a second one that borrows
 * the arrays and is started with a small header-only file. A libjpeg error jumps back to the
 * setjmp of the function that called in, which returns false and leaves the text in
 * `failure.message`; the pixel readers and the encoder turn that into an ImageError.
 */
#include "jpeg_codec.h"
#include "jpeg_markers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "jpeg_library.h"

#include "metadata_budget.h"

namespace filter_host {
namespace {

// Both of these are decoded to four-channel CMYK, so rows need four bytes a pixel until
// InkRowToBgr has reduced them.
bool IsInk(J_COLOR_SPACE space) {
    return space == JCS_CMYK || space == JCS_YCCK;
}

// Leaves the decoder between jpeg_read_header and jpeg_start_decompress, the one stretch where
// callers can still take over the block arrays or switch on buffered-image mode.
bool ReadJpegHeader(JpegDecompressor* decoder, const std::uint8_t* data, std::size_t size) {
    // An error inside libjpeg comes back here a second time with a nonzero result. The jump target
    // stops being valid when this function returns, so each later stage sets its own before it
    // calls libjpeg.
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_create_decompress(&decoder->info);
    decoder->info.progress = &decoder->progress;
    // The memory source keeps a pointer to `data` and copies nothing, so the bytes must stay in
    // place until the last of the input has been read.
    jpeg_mem_src(&decoder->info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder->info, TRUE);
    switch (decoder->info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        // Grayscale files are widened to three equal channels here, so later code sees one pixel
        // layout for all but ink.
        decoder->info.out_color_space = JCS_EXT_BGR;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        // libjpeg turns YCCK into CMYK but neither of them into RGB, so the last step to BGR is
        // done outside it.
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
        // With inverted ink, black is a plain multiplier: 255 leaves the colour as it is and 0
        // makes it black. Adding 127 rounds the division to nearest: ink 200 with black 128 gives
        // (25600 + 127) / 255 = 100. Cyan, the first ink, governs red, which is the last byte of a
        // BGR pixel.
        const unsigned black = ink[3];
        bgr[0] = static_cast<std::uint8_t>((ink[2] * black + 127) / 255);
        bgr[1] = static_cast<std::uint8_t>((ink[1] * black + 127) / 255);
        bgr[2] = static_cast<std::uint8_t>((ink[0] * black + 127) / 255);
    }
}

// In buffered-image mode, the whole file into the coefficient arrays. A
// memory source never suspends (its end is a warning, an error here); the
// scans are bounded as the single pass bounds them. Called where libjpeg's
// errors have a place to jump to.
bool ConsumeWholeFile(JpegDecompressor* decoder) {
    jpeg_decompress_struct* info = &decoder->info;
    // The starting status stands for the scan whose header has already been read, so the scan
    // limit is checked once before any input is consumed and again before each further step.
    for (int status = JPEG_REACHED_SOS; status != JPEG_REACHED_EOI; status = jpeg_consume_input(info)) {
        LimitScans(reinterpret_cast<j_common_ptr>(info));
        if (status == JPEG_SUSPENDED) {
            std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the data ended");
            return false;
        }
    }
    return true;
}

// With `coefficients`, in buffered-image mode: the whole file is read into
// the coefficient arrays first, the pixels decoded from them in one output
// pass (which decodes as the ordinary single pass does), and the arrays
// stay with the decoder.
bool ReadJpegRows(JpegDecompressor* decoder, RgbImage* image, std::uint8_t* inkRow,
                  jvirt_barray_ptr** coefficients) {
    // The ink row and the image belong to the caller, and this frame holds no object with a
    // destructor, because a jump out of libjpeg would not run one.
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    // libjpeg looks at this flag in jpeg_start_decompress; set any later, it would not make the
    // coefficient arrays for the whole picture.
    info->buffered_image = coefficients != nullptr ? TRUE : FALSE;
    jpeg_start_decompress(info);
    // The image was allocated from the header's size, while libjpeg writes `output_width` pixels
    // to a row, so a difference would run past the row or leave part of it unset.
    if (info->output_width != static_cast<JDIMENSION>(image->width) ||
        info->output_height != static_cast<JDIMENSION>(image->height)) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "unexpected output size");
        return false;
    }
    if (coefficients != nullptr) {
        if (!ConsumeWholeFile(decoder)) {
            return false;
        }
        // All scans are in by now, so naming the last one decodes from the finished coefficients.
        jpeg_start_output(info, info->input_scan_number);
    }
    while (info->output_scanline < info->output_height) {
        std::uint8_t* row = image->TopDownRow(static_cast<std::int32_t>(info->output_scanline));
        // A CMYK row is a third longer than a BGR one and would overrun the image row, so it goes
        // through a buffer of its own.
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
        // Closing the output pass puts libjpeg back between passes, where jpeg_read_coefficients
        // just hands over its arrays. jpeg_finish_decompress is not called on this path, since it
        // would free the image pool that holds the returned list.
        jpeg_finish_output(info);
        *coefficients = jpeg_read_coefficients(info);
        return true;
    }
    jpeg_finish_decompress(info);
    return true;
}

// With `kept`, the coefficients stay in its arrays.
RgbImage DecodeJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, JpegDecompressor* decoder,
                    JpegCoefficients* kept) {
    if (!LooksLikeJpeg(data, size)) {
        throw ImageError("not a JPEG file");
    }
    // jpeg_mem_src takes an unsigned long, which has 32 bits on some platforms even where size_t
    // has 64; a larger size would be cut short without notice.
    if (size > std::numeric_limits<unsigned long>::max()) {
        throw ImageError("the JPEG file is too large");
    }
    if (!ReadJpegHeader(decoder, data, size)) {
        throw ImageError(std::string("bad JPEG: ") + decoder->failure.message);
    }
    if (kept != nullptr) {
        // The arrays are requested inside jpeg_start_decompress, so the takeover has to come after
        // the header and before ReadJpegRows.
        kept->blocks.TakeOver(&decoder->info);
    }
    // The size comes straight from the file, so it is held against the limits before memory is
    // allocated by it.
    CheckDimensions(decoder->info.image_width, decoder->info.image_height, limits);
    RgbImage image(static_cast<std::int32_t>(decoder->info.image_width),
                   static_cast<std::int32_t>(decoder->info.image_height));
    // The pixels are BGR even for a gray file; this flag lets EncodeJpeg consider writing a single
    // channel again.
    image.grayscale = decoder->info.jpeg_color_space == JCS_GRAYSCALE;
    image.metadata = ReadJpegMetadata(data, size);
    std::vector<std::uint8_t> inkRow;
    if (IsInk(decoder->info.jpeg_color_space)) {
        inkRow.resize(4 * static_cast<std::size_t>(image.width));
    }
    const bool read = ReadJpegRows(decoder, &image, inkRow.empty() ? nullptr : inkRow.data(),
                                   kept != nullptr ? &kept->arrays : nullptr);
    // Done before the result is looked at, so that page work ends on failure as well as on
    // success.
    if (kept != nullptr) {
        kept->blocks.StopPrefaults();
    }
    if (!read) {
        throw ImageError(std::string("bad JPEG: ") + decoder->failure.message);
    }
    return image;
}

// With `grayRow` (room for one row of samples) the picture is written as
// grayscale from the first channel of each pixel.
bool WriteJpegRows(JpegCompressor* encoder, const RgbImage* image, const JpegWriteOptions* options,
                   std::uint8_t* grayRow) {
    // `grayRow` comes from the caller for the same reason as the ink row in ReadJpegRows: a jump
    // would pass over its destructor.
    if (setjmp(encoder->failure.jump)) {
        return false;
    }
    jpeg_compress_struct* info = &encoder->info;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, &encoder->buffer, &encoder->bufferSize);
    info->image_width = static_cast<JDIMENSION>(image->width);
    info->image_height = static_cast<JDIMENSION>(image->height);
    // jpeg_set_defaults chooses the file's colour space and components from these fields, so they
    // come before it, and the sampling factors, which it resets, come after.
    info->input_components = grayRow != nullptr ? 1 : 3;
    info->in_color_space = grayRow != nullptr ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(info);
    // TRUE holds the quantisation steps to 255, the most a baseline decoder accepts, which matters
    // at low qualities.
    jpeg_set_quality(info, options->quality, TRUE);
    // The luma's sampling factors against the chroma's one each.
    const ChromaSampling sampling = options->sampling != ChromaSampling::Automatic ? options->sampling
                                    : options->quality >= 90                      ? ChromaSampling::Full444
                                                                                  : ChromaSampling::Quarter420;
    if (grayRow == nullptr) {
        // Automatic at quality 85 becomes Quarter420, so luma gets 2 by 2 and one chroma sample
        // serves four pixels; at 90 it becomes Full444 and luma gets 1 by 1. A choice that is
        // neither of those gets 2 by 1, halving chroma across but not down.
        info->comp_info[0].h_samp_factor = sampling == ChromaSampling::Full444 ? 1 : 2;
        info->comp_info[0].v_samp_factor = sampling == ChromaSampling::Quarter420 ? 2 : 1;
    }
    if (options->progressive) {
        // The scan script is built from the components jpeg_set_defaults has set up, and has to be
        // in place before compression starts.
        jpeg_simple_progression(info);
    }
    jpeg_start_compress(info, TRUE);
    while (info->next_scanline < info->image_height) {
        // libjpeg's row type is not const, but compressing only reads the rows.
        JSAMPROW row = const_cast<JSAMPROW>(image->TopDownRow(static_cast<std::int32_t>(info->next_scanline)));
        if (grayRow != nullptr) {
            for (JDIMENSION x = 0; x < info->image_width; ++x) {
                // One channel is enough because EncodeJpeg passes a gray row only after checking
                // that all pixels are gray.
                grayRow[x] = row[3 * x];
            }
            row = grayRow;
        }
        jpeg_write_scanlines(info, &row, 1);
    }
    // The memory destination stores the final `buffer` and `bufferSize` here; until then they do
    // not describe the finished file.
    jpeg_finish_compress(info);
    return true;
}

}  // namespace

// Hands over the rows from the decoder's current one up to but not including `end`; it starts at
// row 10 if ten rows were skipped. The caller must have set the jump target, as none is set here.
// `rowBuffer` is overwritten by the next row, so a visitor has to copy what it wants to keep.
bool VisitRowsUpTo(JpegDecompressor* decoder, JDIMENSION end, std::uint8_t* rowBuffer, const KeptRowVisitor& visit) {
    jpeg_decompress_struct* info = &decoder->info;
    while (info->output_scanline < end) {
        const auto y = static_cast<std::int32_t>(info->output_scanline);
        JSAMPROW target = rowBuffer;
        if (jpeg_read_scanlines(info, &target, 1) != 1) {
            std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "no more scanlines");
            return false;
        }
        visit(y, rowBuffer);
    }
    return true;
}

// Reads on until the given iMCU row is wholly in the arrays: asked for row 4, it stops when the
// input position reaches 5. A row already read costs nothing. The caller must have set the jump
// target.
bool ConsumeInputThrough(JpegDecompressor* decoder, JDIMENSION iMcuRow) {
    jpeg_decompress_struct* info = &decoder->info;
    while (info->input_iMCU_row <= iMcuRow) {
        const int status = jpeg_consume_input(info);
        // Inside the loop the wanted row is still missing, so reaching the end of the image counts
        // as failure here, unlike in ConsumeWholeFile.
        if (status == JPEG_SUSPENDED || status == JPEG_REACHED_EOI) {
            std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the data ended");
            return false;
        }
    }
    return true;
}

// Checks the start-of-image marker and the first byte of the marker that must follow; shorter data
// is refused before a byte is read.
bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Decodes in the ordinary single pass, and the decoder goes when the call returns. Failures are
// thrown as ImageError.
RgbImage ReadJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    JpegDecompressor decoder;
    return DecodeJpeg(data, size, limits, &decoder, nullptr);
}

// The decoder lives in `kept`, so libjpeg's state and the coefficient arrays outlast the call.
// After a throw, `kept` holds a decoder stopped partway, and its coefficients are not to be used.
RgbImage ReadJpegKeepingCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                                     const ReadLimits& limits) {
    return DecodeJpeg(data, size, limits, &kept->decoder, kept);
}

namespace {

bool ReadCoefficientsAfterHeader(JpegCoefficients* kept, const ReadLimits& limits) {
    JpegDecompressor* decoder = &kept->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    // As ReadJpeg bounds the picture before it allocates one.
    const std::uint64_t width = info->image_width;
    const std::uint64_t height = info->image_height;
    // Checked before jpeg_start_decompress, which asks for arrays sized by these dimensions. A
    // picture exactly at a limit passes.
    if (width == 0 || height == 0 || width > static_cast<std::uint64_t>(limits.maxSide) ||
        height > static_cast<std::uint64_t>(limits.maxSide) || width * height > limits.maxPixels) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the picture is too large");
        return false;
    }
    // In buffered-image mode, so that the pixels can be decoded from the
    // coefficients later, as DecodeKeptCoefficients does.
    info->buffered_image = TRUE;
    jpeg_start_decompress(info);
    if (!ConsumeWholeFile(decoder)) {
        return false;
    }
    // With the file consumed and no output pass open, this reads nothing more and returns the
    // arrays just filled.
    kept->arrays = jpeg_read_coefficients(info);
    return true;
}

}  // namespace

// Reads coefficients without decoding pixels. It reports failure by returning false, with the
// reason in the decoder's message, where ReadJpeg throws.
bool ReadJpegCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                          const ReadLimits& limits) {
    if (!ReadJpegHeader(&kept->decoder, data, size)) {
        return false;
    }
    kept->blocks.TakeOver(&kept->decoder.info);
    const bool read = ReadCoefficientsAfterHeader(kept, limits);
    kept->blocks.StopPrefaults();
    return read;
}

// Needs a `kept` that ReadJpegCoefficients has filled, since it runs an output pass on that same
// decoder. Closing the pass at the end leaves the decoder between passes again.
bool DecodeKeptCoefficients(JpegCoefficients* kept, std::uint8_t* rowBuffer, const KeptRowVisitor& visit) {
    JpegDecompressor* decoder = &kept->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    // Ink would come out as four-byte CMYK pixels, while visitors are handed BGR.
    if (IsInk(info->jpeg_color_space)) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "ink is decoded to pixels elsewhere");
        return false;
    }
    jpeg_start_output(info, info->input_scan_number);
    if (!VisitRowsUpTo(decoder, info->output_height, rowBuffer, visit)) {
        return false;
    }
    jpeg_finish_output(info);
    return true;
}

namespace {

// The order in which a DQT segment lists a table's 64 steps, as the
// natural (row by row) index of each.
constexpr int kZigzagToNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void AppendSegment(std::uint8_t marker, const std::vector<std::uint8_t>& body, std::vector<std::uint8_t>* file) {
    // A segment's length counts its own two bytes but not the marker's, high byte first: a body of
    // 65 bytes is written as 67, or 00 43 in hex. The field has sixteen bits, so a body may not
    // exceed 65533 bytes.
    const std::size_t length = body.size() + 2;
    file->insert(file->end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    file->insert(file->end(), body.begin(), body.end());
}

// Table `slot`, in sixteen bits where a step needs them.
std::vector<std::uint8_t> QuantisationSegment(const JQUANT_TBL& table, int slot) {
    // One step above 255 makes the whole table wide, as the precision is stated once per table, in
    // the high half of the first byte: a wide table in slot 1 begins with 0x11. The body is then
    // 129 bytes rather than 65.
    const bool wide = std::any_of(table.quantval, table.quantval + DCTSIZE2, [](UINT16 step) { return step > 255; });
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>((wide ? 0x10 : 0) | slot)};
    for (const int natural : kZigzagToNatural) {
        const UINT16 step = table.quantval[natural];
        if (wide) {
            body.push_back(static_cast<std::uint8_t>(step >> 8));
        }
        body.push_back(static_cast<std::uint8_t>(step));
    }
    return body;
}

// True when the scans sent every bit of every coefficient; otherwise a
// decoder smooths the blocks from what the scans sent, which a stand-in
// cannot tell it.
bool EveryCoefficientSent(const jpeg_decompress_struct& info) {
    // libjpeg keeps `coef_bits` for progressive files alone, so it must not be read for a
    // sequential one.
    if (info.progressive_mode == 0) {
        return true;
    }
    for (int component = 0; component < info.num_components; ++component) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            // Zero means the coefficient is complete; a positive value counts the low bits still
            // to come, and -1 means no scan has sent it.
            if (info.coef_bits[component][k] != 0) {
                return false;
            }
        }
    }
    return true;
}

// Tells whether a file with one scan holding all the components can describe this picture. That
// form limits how many components and blocks fit into an MCU, and a picture beyond those limits is
// refused here.
bool StandsIn(const jpeg_decompress_struct& info) {
    if (info.num_components > MAX_COMPS_IN_SCAN || info.data_precision != 8 || IsInk(info.jpeg_color_space) ||
        !EveryCoefficientSent(info)) {
        return false;
    }
    int blocksInMcu = 0;
    for (int component = 0; component < info.num_components; ++component) {
        const jpeg_component_info& sampling = info.comp_info[component];
        // libjpeg saves a component's table when its first scan starts, so a component that no
        // scan covered has none.
        if (sampling.quant_table == nullptr) {
            return false;
        }
        // The blocks of an MCU are summed over the components: 4:2:0 colour has 4 + 1 + 1 = 6,
        // within the limit of 10.
        blocksInMcu += sampling.h_samp_factor * sampling.v_samp_factor;
    }
    return blocksInMcu <= D_MAX_BLOCKS_IN_MCU;
}

// The frame (extended sequential, which takes sixteen-bit tables) with
// each component's table in a slot of its own.
std::vector<std::uint8_t> FrameSegment(const jpeg_decompress_struct& info) {
    // The leading 8 is the sample precision, which StandsIn has checked. Height comes before
    // width, each with its high byte first.
    std::vector<std::uint8_t> body{8,
                                   static_cast<std::uint8_t>(info.image_height >> 8),
                                   static_cast<std::uint8_t>(info.image_height),
                                   static_cast<std::uint8_t>(info.image_width >> 8),
                                   static_cast<std::uint8_t>(info.image_width),
                                   static_cast<std::uint8_t>(info.num_components)};
    for (int component = 0; component < info.num_components; ++component) {
        const jpeg_component_info& sampling = info.comp_info[component];
        // The sampling factors share a byte, 2 by 2 giving 0x22. The last byte names the table
        // slot by the component's index, not by the slot the original file used, and must match
        // the slots StandInHeader writes.
        body.insert(body.end(), {static_cast<std::uint8_t>(sampling.component_id),
                                 static_cast<std::uint8_t>(sampling.h_samp_factor << 4 | sampling.v_samp_factor),
                                 static_cast<std::uint8_t>(component)});
    }
    return body;
}

std::vector<std::uint8_t> ScanSegment(const jpeg_decompress_struct& info) {
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(info.num_components)};
    for (int component = 0; component < info.num_components; ++component) {
        body.insert(body.end(), {static_cast<std::uint8_t>(info.comp_info[component].component_id), 0});
    }
    // The scan claims all coefficients, 0 to 63, at full precision, as a sequential scan must.
    body.insert(body.end(), {0, 63, 0});
    return body;
}

// The stand-in has no coded data, and its decoder says so; the pixels
// come from the borrowed coefficients all the same.
void IgnoreMessage(j_common_ptr, int) {}

bool DecodeStandInRows(JpegDecompressor* decoder, JpegBlockArrays* arrays, const JpegCoefficients& kept,
                       const std::vector<std::uint8_t>& standIn, std::int32_t first, std::int32_t last,
                       std::uint8_t* rowBuffer, const KeptRowVisitor& visit) {
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    jpeg_create_decompress(info);
    // Placed after the decoder's creation and before jpeg_start_decompress, whose array requests
    // are then answered with the lender's blocks.
    arrays->BorrowFrom(kept.blocks, info);
    jpeg_mem_src(info, standIn.data(), static_cast<unsigned long>(standIn.size()));
    jpeg_read_header(info, TRUE);
    info->jpeg_color_space = kept.decoder.info.jpeg_color_space;
    info->out_color_space = JCS_EXT_BGR;
    info->buffered_image = TRUE;
    // With every coefficient there, as the kept ones are, libjpeg's
    // decoder would not smooth the blocks either.
    info->do_block_smoothing = FALSE;
    jpeg_start_decompress(info);
    // The lender's arrays fit a picture of the same size, and the caller's row buffer is meant for
    // rows of that width.
    if (info->output_width != kept.decoder.info.output_width || info->output_height != kept.decoder.info.output_height) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "unexpected output size");
        return false;
    }
    jpeg_start_output(info, info->input_scan_number);
    // Skipping moves `output_scanline` to `first`, so the visitor sees rows numbered as in the
    // whole picture.
    if (first > 0) {
        jpeg_skip_scanlines(info, static_cast<JDIMENSION>(first));
    }
    // `last` is not included. The output pass is left open, so the rows below it are not decoded;
    // the caller discards the decoder.
    return VisitRowsUpTo(decoder, static_cast<JDIMENSION>(last), rowBuffer, visit);
}

}  // namespace

// Builds a small JPEG file that describes the picture but has no coded data, or returns an empty
// vector when none can, which DecodeKeptRows reports as a failure. With three components and
// narrow tables it comes to 2 + 3 * 69 + 19 + 14 + 2 = 244 bytes.
std::vector<std::uint8_t> StandInHeader(const JpegCoefficients& kept) {
    const jpeg_decompress_struct& info = kept.decoder.info;
    if (!StandsIn(info)) {
        return {};
    }
    std::vector<std::uint8_t> file{0xFF, 0xD8};
    for (int component = 0; component < info.num_components; ++component) {
        AppendSegment(0xDB, QuantisationSegment(*info.comp_info[component].quant_table, component), &file);
    }
    AppendSegment(0xC1, FrameSegment(info), &file);
    AppendSegment(0xDA, ScanSegment(info), &file);
    file.insert(file.end(), {0xFF, 0xD9});
    return file;
}

// Decodes a band of rows with a decoder made for this call, reading `kept` without moving its
// decoder. `message` is written on failure and otherwise left alone.
bool DecodeKeptRows(const JpegCoefficients& kept, const std::vector<std::uint8_t>& standIn, std::int32_t first,
                    std::int32_t last, std::uint8_t* rowBuffer, const KeptRowVisitor& visit, std::string* message) {
    // Declared before the decoder so that it is destroyed after it: the decoder's arrays belong to
    // this object.
    JpegBlockArrays arrays;
    JpegDecompressor decoder;
    // Warnings and traces pass through `emit_message`, and data running out is a warning; true
    // errors still take the jump.
    decoder.failure.manager.emit_message = IgnoreMessage;
    if (standIn.empty() || !DecodeStandInRows(&decoder, &arrays, kept, standIn, first, last, rowBuffer, visit)) {
        *message = standIn.empty() ? "no file stands in for this one" : decoder.failure.message;
        return false;
    }
    return true;
}

namespace {

bool StartWindowAfterHeader(JpegCoefficients* kept, bool outputPass) {
    JpegDecompressor* decoder = &kept->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_decompress_struct* info = &decoder->info;
    // A window lets earlier rows go, so a file that comes back to them in a later scan cannot be
    // read through it. The header has been read up to the first scan, so `comps_in_scan` shows
    // whether that scan holds all the components.
    if (info->progressive_mode != 0 || info->comps_in_scan != info->num_components) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "it is not read in one pass");
        return false;
    }
    info->buffered_image = TRUE;
    jpeg_start_decompress(info);
    // Before the output pass, while libjpeg hands the arrays over without
    // reading anything.
    kept->arrays = jpeg_read_coefficients(info);
    if (outputPass) {
        jpeg_start_output(info, info->input_scan_number);
    }
    return true;
}

}  // namespace

// Sets up the decoder and the window without reading any coefficient rows. ConsumeInputThrough can
// bring them in afterwards, so `data` must stay in place for as long as that goes on.
bool StartWindowedCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept, JDIMENSION iMcuRows,
                               bool outputPass) {
    if (!ReadJpegHeader(&kept->decoder, data, size)) {
        return false;
    }
    kept->blocks.TakeOverAsWindow(&kept->decoder.info, iMcuRows);
    return StartWindowAfterHeader(kept, outputPass);
}

std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image, const JpegWriteOptions& options) {
    JpegCompressor encoder;
    // The flag alone is not enough, since it says what the source was and not what the pixels are
    // now. An empty row means three channels are written.
    std::vector<std::uint8_t> grayRow(image.grayscale && AllPixelsGray(image) ? static_cast<std::size_t>(image.width) : 0);
    if (!WriteJpegRows(&encoder, &image, &options, grayRow.empty() ? nullptr : grayRow.data())) {
        throw ImageError(std::string("cannot encode JPEG: ") + encoder.failure.message);
    }
    return WithJpegMetadata(std::vector<std::uint8_t>(encoder.buffer, encoder.buffer + encoder.bufferSize),
                            image.metadata);
}

}  // namespace filter_host
