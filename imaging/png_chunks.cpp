/*
 * Writes PNG chunks to the end of a growing byte vector and computes the checksum that both
 * writing and the reader's chunk walk rely on. The type travels as a big-endian number, split back
 * into bytes wherever it is written, tested or summed.
 */
#include "png_chunks.h"

#include <zlib.h>

#if defined(FILTER_HOST_HAVE_IGZIP)
#include <isa-l/crc.h>
#endif

#include <limits>

namespace filter_host {

void AppendBigEndian32(std::uint32_t value, std::vector<std::uint8_t>& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The cast keeps the low byte of each shift, so 13 goes out as 0, 0, 0, 13.
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

bool IsPngChunkTypeValid(std::uint32_t type) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto letter = static_cast<std::uint8_t>(type >> shift);
        if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
            return false;
        }
    }
    return true;
}

std::uint32_t PngChunkCrc(std::uint32_t type, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t typeBytes[4] = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
                                       static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
#if defined(FILTER_HOST_HAVE_IGZIP)
    // The same CRC as zlib's, with carry-less multiplies: several times as
    // fast, and the image data's CRCs are checked on the reader's own thread.
    return crc32_gzip_refl(crc32_gzip_refl(0, typeBytes, 4), data, size);
#else
    // The running value carries over from type to data, giving the CRC of both as if joined; with
    // no data the loop is skipped and the type's CRC stands.
    uLong crc = crc32(0, typeBytes, 4);
    // zlib takes at most a uInt at a time.
    constexpr std::size_t kPiece = std::numeric_limits<uInt>::max() / 2 + 1;
    while (size > 0) {
        const std::size_t piece = size < kPiece ? size : kPiece;
        crc = crc32(crc, data, static_cast<uInt>(piece));
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
#endif
}

void AppendPngChunk(std::uint32_t type, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& png) {
    AppendBigEndian32(static_cast<std::uint32_t>(size), png);
    AppendBigEndian32(type, png);
    // IEND comes with a null pointer and size 0, and takes 12 bytes in all.
    if (size > 0) {
        png.insert(png.end(), data, data + size);
    }
    AppendBigEndian32(PngChunkCrc(type, data, size), png);
}

}  // namespace filter_host
