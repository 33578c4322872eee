// Numbers in a file's bytes, both orders, at the top bit too.
#include <gtest/gtest.h>

#include <cstdint>

#include "byte_order.h"

namespace {

// One run of four bytes with the number it makes in each order, written out as literals so that
// neither reader is checked against the other.
struct Stored {
    std::uint8_t bytes[4];
    std::uint32_t bigEndian;
    std::uint32_t littleEndian;
};

// Four different bytes in the first row expose any swap; the other two set the top bit in both
// orders, where sign extension would show.
const Stored kStored[] = {
    {{0x12, 0x34, 0x56, 0x78}, 0x12345678u, 0x78563412u},
    {{0xFF, 0x00, 0x00, 0x80}, 0xFF000080u, 0x800000FFu},
    {{0x80, 0xFF, 0x01, 0xFE}, 0x80FF01FEu, 0xFE01FF80u},
};

TEST(ByteOrder, ReadsBothOrdersOfTwoAndFourBytes) {
    for (const Stored& stored : kStored) {
        EXPECT_EQ(filter_host::BigEndian32(stored.bytes), stored.bigEndian);
        EXPECT_EQ(filter_host::LittleEndian32(stored.bytes), stored.littleEndian);
        // Two-byte reads cover only the first two bytes: 12 34 gives 0x1234, the big-endian
        // number's high half, and 0x3412, the little-endian number's low half.
        EXPECT_EQ(filter_host::BigEndian16(stored.bytes), stored.bigEndian >> 16);
        EXPECT_EQ(filter_host::LittleEndian16(stored.bytes), stored.littleEndian & 0xFFFFu);
    }
}

TEST(ByteOrder, WritesWhatItReads) {
    for (const Stored& stored : kStored) {
        std::uint8_t big[4] = {};
        std::uint8_t little[4] = {};
        filter_host::PutBigEndian32(big, stored.bigEndian);
        filter_host::PutLittleEndian32(little, stored.littleEndian);
        for (int i = 0; i < 4; ++i) {
            // Both buffers must match the same bytes, since the two numbers differ only in reading
            // order.
            EXPECT_EQ(big[i], stored.bytes[i]);
            EXPECT_EQ(little[i], stored.bytes[i]);
        }
    }
}

}  // namespace
