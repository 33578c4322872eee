// Numbers stored in a file's bytes: PNG and JPEG store theirs most
// significant byte first, BMP least significant first.
#ifndef IMAGING_BYTE_ORDER_H
#define IMAGING_BYTE_ORDER_H

#include <cstdint>

namespace filter_host {

// The bytes 0x12 0x34 give 0x1234. The caller must make sure both bytes are there, as none of
// these functions knows the buffer's size.
inline std::uint32_t BigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
}

// Works on unsigned halves, so a first byte of 0x80 or more shifts without touching a sign bit.
inline std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return BigEndian16(bytes) << 16 | BigEndian16(bytes + 2);
}

inline std::uint32_t LittleEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[0];
}

inline std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
    return LittleEndian16(bytes + 2) << 16 | LittleEndian16(bytes);
}

// Stores the low 16 bits and drops the rest without notice. PutBigEndian32 uses this to pass its
// whole value for the lower half.
inline void PutBigEndian16(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

inline void PutBigEndian32(std::uint8_t* bytes, std::uint32_t value) {
    PutBigEndian16(bytes, value >> 16);
    PutBigEndian16(bytes + 2, value);
}

inline void PutLittleEndian16(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

// The low half goes first: 0x12345678 is stored as 78 56 34 12.
inline void PutLittleEndian32(std::uint8_t* bytes, std::uint32_t value) {
    PutLittleEndian16(bytes, value);
    PutLittleEndian16(bytes + 2, value >> 16);
}

}  // namespace filter_host

#endif
