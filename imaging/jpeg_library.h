// What every use of libjpeg in this host shares: errors that leave by
// longjmp with the library's message, corrupt data treated as an error, a
// bound on a progressive file's scans, and the objects that own a
// compressor or decompressor.
#ifndef IMAGING_JPEG_LIBRARY_H
#define IMAGING_JPEG_LIBRARY_H

// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image.h"
#include "jpeg_block_arrays.h"

namespace filter_host {

// libjpeg reports errors through the error manager, which leaves by longjmp.
// The frames between setjmp and the library hold only trivially
// destructible objects; the owners live in the callers.
struct JpegFailure {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

inline JpegFailure* FailureOf(j_common_ptr info) {
    return reinterpret_cast<JpegFailure*>(info->err);
}

[[noreturn]] inline void OnJpegError(j_common_ptr info) {
    JpegFailure* failure = FailureOf(info);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Level -1 is a warning about corrupt data (a truncated file among them),
// after which libjpeg would go on with invented pixels. Higher levels are
// trace messages.
inline void OnJpegMessage(j_common_ptr info, int level) {
    if (level < 0) {
        OnJpegError(info);
    }
}

// A progressive file may hold any number of scans, each a full pass over the
// picture; a handful is normal, thousands only come from hostile files.
constexpr int kMaxJpegScans = 500;

inline void LimitScans(j_common_ptr info) {
    if (info->is_decompressor == 0) {
        return;
    }
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
        JpegFailure* failure = FailureOf(info);
        std::snprintf(failure->message, sizeof failure->message, "more than %d scans", kMaxJpegScans);
        std::longjmp(failure->jump, 1);
    }
}

inline void InstallFailure(JpegFailure* failure) {
    jpeg_std_error(&failure->manager);
    failure->manager.error_exit = OnJpegError;
    failure->manager.emit_message = OnJpegMessage;
}

class JpegDecompressor {
public:
    JpegDecompressor() {
        std::memset(&info, 0, sizeof info);
        InstallFailure(&failure);
        info.err = &failure.manager;
        progress.progress_monitor = LimitScans;
    }
    ~JpegDecompressor() { jpeg_destroy_decompress(&info); }
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;

    jpeg_decompress_struct info;
    JpegFailure failure{};
    jpeg_progress_mgr progress{};
};

class JpegCompressor {
public:
    JpegCompressor() {
        std::memset(&info, 0, sizeof info);
        InstallFailure(&failure);
        info.err = &failure.manager;
    }
    ~JpegCompressor() {
        jpeg_destroy_compress(&info);
        std::free(buffer);
    }
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    jpeg_compress_struct info;
    JpegFailure failure{};
    unsigned char* buffer = nullptr;  // grown by libjpeg with malloc
    unsigned long bufferSize = 0;
};

// A JPEG read whole into its quantised coefficients, which stay as long as
// this object; `decoder` is ready for jpeg_copy_critical_parameters. The
// arrays' pages are faulted in on `workers` where given, ahead of the
// reading.
struct JpegCoefficients {
    explicit JpegCoefficients(TaskRunner* workers = nullptr) : blocks(workers) {}

    JpegBlockArrays blocks;  // first, so that the arrays outlive the decoder
    JpegDecompressor decoder;
    jvirt_barray_ptr* arrays = nullptr;  // one per component
};

// ReadJpeg's picture, decoded from the coefficients `kept` then holds.
// `data` must outlive `kept`. Throws ImageError as ReadJpeg does.
RgbImage ReadJpegKeepingCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                                     const ReadLimits& limits = {});

// The coefficients alone, for a picture that ReadJpeg decodes from the same
// `data` (which must outlive `kept`), within the same `limits`. False with
// libjpeg's message in the decoder's failure when libjpeg fails or the
// picture is beyond the limits.
bool ReadJpegCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept,
                          const ReadLimits& limits = {});

// Takes row `y` (counted from the top) of a picture, its pixels blue,
// green, red; must not throw, since libjpeg's frames lie beneath it.
using KeptRowVisitor = std::function<void(std::int32_t y, const std::uint8_t* row)>;

// The output pass's rows up to `end`, each into `rowBuffer` and handed to
// `visit`. False with a message in the decoder's failure when libjpeg
// gives no more rows; called where libjpeg's errors have a place to jump.
bool VisitRowsUpTo(JpegDecompressor* decoder, JDIMENSION end, std::uint8_t* rowBuffer, const KeptRowVisitor& visit);

// In buffered-image mode, the input read until iMCU row `iMcuRow` (from
// the top) is in the coefficient arrays. False with a message in the
// decoder's failure when the data ends first; called where libjpeg's
// errors have a place to jump.
bool ConsumeInputThrough(JpegDecompressor* decoder, JDIMENSION iMcuRow);

// For a file that libjpeg reads in one pass over its rows (one scan of
// every component, not progressive): the decoder of `data` in
// buffered-image mode, its arrays a window of `iMcuRows` iMCU rows
// (JpegBlockArrays::TakeOverAsWindow) in `kept->arrays`, nothing of the
// coded data read yet. With `outputPass`, its output pass started, so
// that VisitRowsUpTo reads the data as far as the rows need; without it,
// ConsumeInputThrough reads it. False with libjpeg's message in the
// decoder's failure when libjpeg fails or the file is not of that kind.
// `data` must outlive `kept`.
bool StartWindowedCoefficients(const std::uint8_t* data, std::size_t size, JpegCoefficients* kept, JDIMENSION iMcuRows,
                               bool outputPass);

// The picture ReadJpeg decodes, decoded again from the coefficients `kept`
// holds (read by either function above, none of them changed yet) a row at
// a time into `rowBuffer` (three bytes a pixel), each row handed to
// `visit`. No Huffman decoding again, and no picture held. False with
// libjpeg's message in the decoder's failure when libjpeg fails, and for
// CMYK and YCCK, which ReadJpeg converts itself.
bool DecodeKeptCoefficients(JpegCoefficients* kept, std::uint8_t* rowBuffer, const KeptRowVisitor& visit);

// A JPEG with no coded data that libjpeg reads as the picture `kept`
// holds (ReadJpegCoefficients, none of them changed yet): its frame, its
// components' quantisation tables as they were taken for the picture, and
// one scan of every component. Empty where no such file can stand in:
// more components than a scan takes, more blocks an MCU, ink, or a
// progressive file whose scans left bits out, which a decoder smooths.
std::vector<std::uint8_t> StandInHeader(const JpegCoefficients& kept);

// Rows [first, last) of the picture ReadJpeg decodes, decoded again from
// the coefficients `kept` holds (as DecodeKeptCoefficients does) by a
// decoder of its own that reads `standIn` (StandInHeader) and borrows the
// coefficients, so that threads may decode different rows at once. Each
// row goes through `rowBuffer` to `visit`. False with libjpeg's message in
// `message` when libjpeg fails, and for CMYK and YCCK.
bool DecodeKeptRows(const JpegCoefficients& kept, const std::vector<std::uint8_t>& standIn, std::int32_t first,
                    std::int32_t last, std::uint8_t* rowBuffer, const KeptRowVisitor& visit, std::string* message);

}  // namespace filter_host

#endif
