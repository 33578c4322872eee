/*
 * Inflates the zlib stream of a PNG's image data, handed over in pieces, into a buffer it must
 * fill exactly, and throws ImageError otherwise. InflatePngImageData picks the decompressor and
 * makes a fresh one for each call. The zlib path feeds the pieces one after another through a
 * single stream; the libdeflate path needs them in one block and, when it fails, hands the same
 * pieces to zlib for the verdict. After a throw, the output buffer may be partly written.
 */
#include "png_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "image.h"

#if defined(FILTER_HOST_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace filter_host {
namespace {

[[noreturn]] void ThrowDamaged() {
    throw ImageError("bad PNG: the image data is damaged");
}

// Covers two cases: the input runs out before the zlib stream closes, or a complete stream yields
// fewer bytes than the picture needs.
[[noreturn]] void ThrowEndsEarly() {
    throw ImageError("bad PNG: the image data ends before the picture does");
}

// Covers output beyond the expected size and also input bytes left over after the stream's end.
[[noreturn]] void ThrowTooMuch() {
    throw ImageError("bad PNG: the image data holds more than the picture");
}

// Good for one Inflate call per object, since the stream is never reset.
class ZlibInflater {
public:
    ZlibInflater() {
        if (inflateInit(&stream) != Z_OK) {
            throw ImageError("cannot start the PNG decompressor");
        }
    }
    ~ZlibInflater() { inflateEnd(&stream); }
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    void Inflate(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize) {
        // zlib counts in uInt, which can be narrower than size_t, so larger sizes go in steps.
        // With a 32-bit uInt the step is 2 GiB, and a 5 GiB piece is fed as 2, 2 and 1.
        constexpr std::size_t kMaxStep = std::numeric_limits<uInt>::max() / 2 + 1;
        std::size_t written = 0;
        // Kept across pieces, so that data in a piece after the stream's end is noticed; empty
        // pieces there do no harm.
        int result = Z_OK;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const std::uint8_t* data = pieces[p].data;
            std::size_t left = pieces[p].size;
            while (left > 0) {
                if (result == Z_STREAM_END) {
                    ThrowTooMuch();
                }
                const std::size_t feed = std::min(left, kMaxStep);
                stream.next_in = const_cast<Bytef*>(data);  // zlib's type is not const but only reads
                stream.avail_in = static_cast<uInt>(feed);
                while (stream.avail_in > 0 && result != Z_STREAM_END) {
                    // One byte of room past the end shows a stream that holds too much.
                    std::uint8_t spare = 0;
                    // With outSize 10 and 10 bytes written, zlib still has to read the end code
                    // and checksum. It gets the spare byte as room: a proper stream leaves it
                    // untouched, an eleventh byte takes avail_out from 1 to 0.
                    const bool full = written == outSize;
                    stream.next_out = full ? &spare : out + written;
                    stream.avail_out = full ? 1 : static_cast<uInt>(std::min(outSize - written, kMaxStep));
                    const uInt before = stream.avail_out;
                    result = inflate(&stream, Z_NO_FLUSH);
                    if (full && stream.avail_out != before) {
                        ThrowTooMuch();
                    }
                    written += full ? 0 : before - stream.avail_out;
                    if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
                        ThrowDamaged();
                    }
                    if (result == Z_BUF_ERROR && stream.avail_in > 0 && full) {
                        ThrowTooMuch();
                    }
                }
                const std::size_t used = feed - stream.avail_in;
                // The loop above leaves input unread only once the stream has ended. The second
                // test also catches the rest of a piece longer than one step.
                if (result == Z_STREAM_END && (stream.avail_in > 0 || used < left)) {
                    ThrowTooMuch();
                }
                data += used;
                left -= used;
            }
        }
        if (result != Z_STREAM_END) {
            ThrowEndsEarly();
        }
        if (written != outSize) {
            ThrowEndsEarly();
        }
    }

private:
    z_stream stream{};
};

#if defined(FILTER_HOST_HAVE_LIBDEFLATE)
class LibdeflateInflater {
public:
    LibdeflateInflater() : decompressor(libdeflate_alloc_decompressor()) {
        if (decompressor == nullptr) {
            throw ImageError("cannot start the PNG decompressor");
        }
    }
    ~LibdeflateInflater() { libdeflate_free_decompressor(decompressor); }
    LibdeflateInflater(const LibdeflateInflater&) = delete;
    LibdeflateInflater& operator=(const LibdeflateInflater&) = delete;

    // libdeflate takes the stream whole, so pieces are joined first unless
    // there is just one.
    void Inflate(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize) {
        // Declared out here because `stream` may point into it until decompression is over.
        std::vector<std::uint8_t> joined;
        const std::uint8_t* stream = pieces.empty() ? nullptr : pieces.front().data;
        std::size_t streamSize = pieces.empty() ? 0 : pieces.front().size;
        if (pieces.size() > 1) {
            std::size_t total = 0;
            for (const PngDataPiece& piece : pieces) {
                total += piece.size;
            }
            joined.reserve(total);
            for (const PngDataPiece& piece : pieces) {
                joined.insert(joined.end(), piece.data, piece.data + piece.size);
            }
            stream = joined.data();
            streamSize = joined.size();
        }
        if (streamSize == 0) {
            ThrowEndsEarly();
        }
        std::size_t consumed = 0;
        std::size_t produced = 0;
        // Because `produced` is passed, libdeflate counts a short output as success, so the size
        // has to be compared below.
        const libdeflate_result result =
            libdeflate_zlib_decompress_ex(decompressor, stream, streamSize, out, outSize, &consumed, &produced);
        if (result != LIBDEFLATE_SUCCESS) {
            // libdeflate cannot tell a cut stream from a damaged one or one
            // that holds too much; zlib can, and says which.
            ZlibInflater().Inflate(pieces, out, outSize);
            return;
        }
        // libdeflate may read a little past a cut stream's end.
        if (produced != outSize || consumed > streamSize) {
            ThrowEndsEarly();
        }
        if (consumed < streamSize) {
            ThrowTooMuch();
        }
    }

private:
    libdeflate_decompressor* decompressor;
};
#endif

}  // namespace

// Zlib is in every build; libdeflate comes first where it is built in.
std::vector<PngInflater> AvailablePngInflaters() {
#if defined(FILTER_HOST_HAVE_LIBDEFLATE)
    return {PngInflater::Libdeflate, PngInflater::Zlib};
#else
    return {PngInflater::Zlib};
#endif
}

void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize,
                         PngInflater inflater) {
#if defined(FILTER_HOST_HAVE_LIBDEFLATE)
    if (inflater == PngInflater::Libdeflate) {
        LibdeflateInflater().Inflate(pieces, out, outSize);
        return;
    }
#endif
    (void)inflater;
    // Without libdeflate in the build, a request for it ends up here too.
    ZlibInflater().Inflate(pieces, out, outSize);
}

}  // namespace filter_host
