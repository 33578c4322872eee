// The chunk layer of the PNG format: each chunk is its length (4 bytes, big
// endian, at most 2^31 - 1), its four-letter type, its data, and a CRC-32 of
// the type and data.
#ifndef IMAGING_PNG_CHUNKS_H
#define IMAGING_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_order.h"

namespace filter_host {

inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The largest chunk length the format allows.
inline constexpr std::uint32_t kPngMaxChunkLength = 0x7FFFFFFFu;

// A chunk type as the number its four bytes spell, big endian, so that types
// compare as integers: PngChunkType("IDAT").
constexpr std::uint32_t PngChunkType(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

void AppendBigEndian32(std::uint32_t value, std::vector<std::uint8_t>& out);

// True when each of the type's four bytes is an ASCII letter.
bool IsPngChunkTypeValid(std::uint32_t type);

// Ancillary chunks (a lower-case first letter) may be skipped by a reader
// that does not know them; critical ones may not.
inline bool IsPngChunkCritical(std::uint32_t type) {
    return (type & 0x20000000u) == 0;
}

// The CRC-32 a chunk of `type` holding `data` carries.
std::uint32_t PngChunkCrc(std::uint32_t type, const std::uint8_t* data, std::size_t size);

// Appends one whole chunk: length, type, data, CRC.
void AppendPngChunk(std::uint32_t type, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& png);

inline void AppendPngChunk(std::uint32_t type, const std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& png) {
    AppendPngChunk(type, data.data(), data.size(), png);
}

}  // namespace filter_host

#endif
