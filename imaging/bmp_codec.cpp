/*
 * Turns bitmap files into RgbImage and writes RgbImage back as 24-bit bitmaps. Reading has two
 * stages: ReadLayout checks the headers, masks, palette and pixel range and boils them down to a
 * BmpLayout, then a row copier or RunLengthDecoder moves the pixels with that layout as its guide.
 * The copiers do no bounds checks on the file themselves, so they may run only on a layout that
 * ReadLayout returned for the same bytes. ReadBmpDimensions and FindStoredBmpPixels stop after the
 * first stage and turn its ImageError into an empty result. Writing builds 54 bytes of headers and
 * appends the image's rows as they are.
 */
#include "bmp_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace filter_host {
namespace {

constexpr std::uint64_t kFileHeaderBytes = 14;
constexpr std::uint64_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kUncompressed = 0;
constexpr std::uint32_t kBitFields = 3;

// The bytes promote to int before the shift, so nothing is lost: 0x34 0x12 gives 0x1234.
std::uint32_t ReadU16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8);
}

// Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
std::uint32_t ReadU32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Copies the bit pattern instead of converting the value, so FF FF FF FF reads as -1. Top-down
// bitmaps depend on this for their negative height.
std::int32_t ReadI32(const std::uint8_t* bytes) {
    const std::uint32_t value = ReadU32(bytes);
    std::int32_t signedValue;
    std::memcpy(&signedValue, &value, sizeof signedValue);
    return signedValue;
}

void WriteU16(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

void WriteU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Adds the common prefix to the reason. Being noreturn, it lets callers carry on after a failed
// check without an else branch.
[[noreturn]] void Reject(const std::string& reason) {
    throw ImageError("bad BMP: " + reason);
}

// Compression methods of the info header. An OS/2 2.x header (64 bytes)
// gives 3 and 4 other meanings (Huffman 1D, RLE24), which are refused.
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kAlphaBitFields = 6;
constexpr std::uint32_t kCoreHeaderBytes = 12;   // OS/2 1.x BITMAPCOREHEADER
constexpr std::uint32_t kOs2HeaderBytes = 64;    // OS/2 2.x BITMAPINFOHEADER2

bool IsKnownHeaderSize(std::uint32_t size) {
    // OS/2 1.x, OS/2 2.x in its short and full forms, BITMAPINFOHEADER, its
    // V2 and V3 extensions, BITMAPV4HEADER, BITMAPV5HEADER.
    return size == kCoreHeaderBytes || size == 16 || size == kOs2HeaderBytes || size == 40 || size == 52 ||
           size == 56 || size == 108 || size == 124;
}

// One colour channel of a bit-field pixel: where its bits lie and how many
// there are. Its value is scaled to 8 bits, rounded to the nearest.
struct ChannelMask {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    unsigned bits = 0;

    // A channel without a mask reads as 0. Otherwise half the largest value is added before
    // dividing, which rounds: 16 of a 5-bit channel gives (16 * 255 + 15) / 31 = 132. The sum is
    // done in 64 bits because a mask may be up to 32 bits wide, and 255 times such a value
    // overflows 32.
    std::uint8_t Read(std::uint32_t pixel) const {
        if (bits == 0) {
            return 0;
        }
        const std::uint64_t value = (pixel & mask) >> shift;
        const std::uint64_t largest = (std::uint64_t{1} << bits) - 1;
        return static_cast<std::uint8_t>((value * 255 + largest / 2) / largest);
    }
};

// Finds the shift and width of a mask: 0x7C00 gives shift 10 and 5 bits. A zero mask is accepted
// and leaves bits at 0, which Read tests for; it must return here, since the search for the lowest
// set bit would not end on it.
ChannelMask MakeChannelMask(std::uint32_t mask, std::uint32_t bitsPerPixel) {
    ChannelMask channel;
    channel.mask = mask;
    if (mask == 0) {
        return channel;
    }
    while (((mask >> channel.shift) & 1u) == 0) {
        ++channel.shift;
    }
    const std::uint32_t field = mask >> channel.shift;
    // A single run of ones shifted down to bit 0 shares no bit with its successor: 0x1F & 0x20 is
    // 0, while 0x1B & 0x1C is 0x18 and is refused.
    if ((field & (field + 1)) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(mask));
        Reject(std::string("the colour mask ") + hex + " is not one run of bits");
    }
    // The test against 32 comes first because shifting a 32-bit value by 32 is undefined; a mask
    // that includes the top bit ends the loop there. The same reason keeps 32-bit pixels out of
    // the shift below.
    while (channel.shift + channel.bits < 32 && ((mask >> (channel.shift + channel.bits)) & 1u) != 0) {
        ++channel.bits;
    }
    if (bitsPerPixel < 32 && (mask >> bitsPerPixel) != 0) {
        Reject("a colour mask reaches past the " + std::to_string(bitsPerPixel) + " bits of a pixel");
    }
    return channel;
}

// What the pixel copiers need, in file terms. ReadLayout starts it zeroed and fills it in steps,
// and later steps read earlier fields: ReadPalette uses pixelOffset, CheckPixelData uses height,
// topDown, compression and fileRowBytes.
struct BmpLayout {
    std::int32_t width;
    // The magnitude only; the sign of the header's height has moved into topDown.
    std::int32_t height;
    bool topDown;
    std::uint32_t bitsPerPixel;
    std::uint32_t compression;
    std::uint64_t pixelOffset;
    std::uint64_t pixelEnd;  // of the compressed data; for others the end of the last row
    std::uint64_t fileRowBytes;
    std::uint64_t paletteOffset;
    // Stays 0 for pixels of more than 8 bits, which have no palette lookup.
    std::uint32_t paletteEntries;
    std::uint32_t paletteEntryBytes;  // 3 after an OS/2 1.x header, else 4
    ChannelMask red;
    ChannelMask green;
    ChannelMask blue;
    bool standardMasks;  // 32-bit blue, green, red, unused: read as bytes
    std::optional<ImageMetadata::Resolution> resolution;
};

// The header fields as stated, before any check. Width and height are 64 bits wide so that the
// 16-bit unsigned and 32-bit signed forms both fit and the height can be negated.
struct BmpHeader {
    std::uint32_t size;
    std::int64_t width;
    std::int64_t height;
    std::uint32_t planes;
    std::uint32_t bitsPerPixel;
    std::uint32_t compression;
    std::uint32_t imageBytes;
    std::uint32_t coloursUsed;
    std::uint32_t xPerMetre;
    std::uint32_t yPerMetre;
};

// The caller must have made sure that `size` bytes are there. The 12-byte header has 16-bit
// dimensions and so different offsets from all the others. Fields a short header lacks stay 0,
// which later code takes as uncompressed, a full palette and an unknown resolution.
BmpHeader ReadHeader(const std::uint8_t* header, std::uint32_t size) {
    BmpHeader fields{};
    fields.size = size;
    if (size == kCoreHeaderBytes) {
        fields.width = ReadU16(header + 4);
        fields.height = ReadU16(header + 6);
        fields.planes = ReadU16(header + 8);
        fields.bitsPerPixel = ReadU16(header + 10);
        return fields;
    }
    fields.width = ReadI32(header + 4);
    fields.height = ReadI32(header + 8);
    fields.planes = ReadU16(header + 12);
    fields.bitsPerPixel = ReadU16(header + 14);
    if (size >= 40) {
        fields.compression = ReadU32(header + 16);
        fields.imageBytes = ReadU32(header + 20);
        fields.xPerMetre = ReadU32(header + 24);
        fields.yPerMetre = ReadU32(header + 28);
        fields.coloursUsed = ReadU32(header + 32);
    }
    return fields;
}

// Depth and method are judged as a pair: RLE8 needs 8 bits, RLE4 needs 4, and bit fields need 16
// or 32. The later code relies on it, for instance CopyPaletteRow, whose pixels must not straddle
// two bytes.
void CheckPixelFormat(const BmpHeader& header) {
    const std::uint32_t bits = header.bitsPerPixel;
    const std::uint32_t compression = header.compression;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        Reject(std::to_string(bits) + "-bit pixels are not supported (only 1, 4, 8, 16, 24 and 32)");
    }
    const bool bitFields = compression == kBitFields || compression == kAlphaBitFields;
    const bool supported = compression == kUncompressed || (compression == kRle8 && bits == 8) ||
                           (compression == kRle4 && bits == 4) ||
                           (bitFields && (bits == 16 || bits == 32) && header.size != kOs2HeaderBytes);
    if (!supported) {
        Reject("compression method " + std::to_string(compression) + " with " + std::to_string(bits) +
               "-bit pixels is not supported (only uncompressed, RLE8, RLE4 and bit fields)");
    }
}

// The colour masks: from the bit fields where the header says so, else the
// defaults of 5-5-5 and 8-8-8.
void ReadMasks(const std::uint8_t* data, std::size_t size, const BmpHeader& header, BmpLayout& layout) {
    if (header.bitsPerPixel != 16 && header.bitsPerPixel != 32) {
        return;
    }
    std::uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    if (header.bitsPerPixel == 16) {
        masks[0] = 0x7C00u;
        masks[1] = 0x03E0u;
        masks[2] = 0x001Fu;
    }
    if (header.compression == kBitFields || header.compression == kAlphaBitFields) {
        // Inside the header from V2 on, right after a BITMAPINFOHEADER.
        const std::uint64_t maskOffset = kFileHeaderBytes + kInfoHeaderBytes;
        // This matters for the 40-byte header, where the masks lie at bytes 54 to 65, behind the
        // part ReadLayout has checked. In longer headers those bytes belong to the header.
        if (maskOffset + 12 > size) {
            Reject("the colour masks run past the end of the file");
        }
        for (int i = 0; i < 3; ++i) {
            // The file stores the masks in the order red, green, blue, although the bytes of a
            // pixel run the other way.
            masks[i] = ReadU32(data + maskOffset + 4 * i);
        }
    }
    layout.red = MakeChannelMask(masks[0], header.bitsPerPixel);
    layout.green = MakeChannelMask(masks[1], header.bitsPerPixel);
    layout.blue = MakeChannelMask(masks[2], header.bitsPerPixel);
    // With these masks a channel is a whole byte and scaling leaves it unchanged, so CopyDirectRow
    // can take three bytes directly and get the same result faster.
    layout.standardMasks = header.bitsPerPixel == 32 && masks[0] == 0x00FF0000u && masks[1] == 0x0000FF00u &&
                           masks[2] == 0x000000FFu;
}

// Where the palette lies and how many entries it has.
void ReadPalette(std::size_t size, const BmpHeader& header, std::uint64_t paletteOffset, BmpLayout& layout) {
    layout.paletteOffset = paletteOffset;
    layout.paletteEntryBytes = header.size == kCoreHeaderBytes ? 3 : 4;
    if (header.bitsPerPixel > 8) {
        return;
    }
    const std::uint32_t maxEntries = 1u << header.bitsPerPixel;
    // A count of 0 stands for a full palette, so 4-bit pixels then get 16 entries.
    layout.paletteEntries = header.coloursUsed == 0 ? maxEntries : header.coloursUsed;
    if (layout.paletteEntries > maxEntries) {
        Reject("the palette holds " + std::to_string(header.coloursUsed) + " colours, more than " +
               std::to_string(header.bitsPerPixel) + "-bit pixels can index");
    }
    // With 4-bit pixels the palette starts at byte 26. Pixels at 74 leave room for 48 / 3 = 16
    // entries, pixels at 50 for only 8, and a higher index is then refused when it is used.
    if (header.size == kCoreHeaderBytes && layout.pixelOffset > paletteOffset) {
        // An OS/2 1.x header states no count: the palette is whatever fits
        // before the pixels, at most a full one.
        const std::uint64_t fits = (layout.pixelOffset - paletteOffset) / 3;
        layout.paletteEntries = static_cast<std::uint32_t>(std::min<std::uint64_t>(fits, maxEntries));
    }
    if (paletteOffset + std::uint64_t{layout.paletteEntryBytes} * layout.paletteEntries > size) {
        Reject("the palette runs past the end of the file");
    }
}

// Proves that the pixels lie in the file and sets pixelEnd. The two offset checks come first
// because `fileSize - layout.pixelOffset` below is unsigned and would wrap for an offset past the
// end.
void CheckPixelData(const BmpHeader& header, std::uint64_t headerEnd, std::uint64_t fileSize, BmpLayout& layout) {
    if (layout.pixelOffset < headerEnd) {
        Reject("the pixel data offset " + std::to_string(layout.pixelOffset) + " lies inside the header");
    }
    if (layout.pixelOffset > fileSize) {
        Reject("the pixel data offset " + std::to_string(layout.pixelOffset) + " lies past the end of the file");
    }
    if (layout.compression == kRle8 || layout.compression == kRle4) {
        if (layout.topDown) {
            Reject("run-length coded bitmaps are stored bottom-up only");
        }
        const std::uint64_t stated = header.imageBytes;
        // The stated size of run-length data is used only if it is nonzero and fits; otherwise the
        // data may extend to the end of the file and the end-of-bitmap marker decides.
        layout.pixelEnd =
            stated != 0 && stated <= fileSize - layout.pixelOffset ? layout.pixelOffset + stated : fileSize;
        return;
    }
    // Uncompressed rows have a known size, so the header's own byte count is ignored.
    const std::uint64_t pixelBytes = layout.fileRowBytes * static_cast<std::uint64_t>(layout.height);
    if (pixelBytes > fileSize - layout.pixelOffset) {
        Reject("the pixel data runs past the end of the file (" + std::to_string(pixelBytes) +
               " bytes from offset " + std::to_string(layout.pixelOffset) + ", file of " + std::to_string(fileSize) +
               " bytes)");
    }
    layout.pixelEnd = layout.pixelOffset + pixelBytes;
}

// `data` holds the first `size` bytes of a file of `fileSize` bytes: the
// headers, palette and masks must lie within `size`, the pixels within
// `fileSize`.
BmpLayout ReadLayout(const std::uint8_t* data, std::size_t size, std::uint64_t fileSize, const ReadLimits& limits) {
    // The 4 extra bytes are the header's size field, read next to learn how much more must be
    // there.
    if (size < kFileHeaderBytes + 4) {
        Reject("the file is too short for a bitmap header");
    }
    const std::uint32_t headerSize = ReadU32(data + kFileHeaderBytes);
    if (!IsKnownHeaderSize(headerSize)) {
        Reject("unsupported header of " + std::to_string(headerSize) +
               " bytes (only OS/2 1.x and 2.x, BITMAPINFOHEADER and its V2 to V5 successors are read)");
    }
    const std::uint64_t headerEnd = kFileHeaderBytes + headerSize;
    if (headerEnd > size) {
        Reject("the header runs past the end of the file");
    }
    const BmpHeader header = ReadHeader(data + kFileHeaderBytes, headerSize);
    // The height's sign gives the row order; its magnitude is taken in 64 bits
    // so that INT32_MIN has one.
    const std::int64_t rows = header.height < 0 ? -header.height : header.height;
    if (header.width <= 0 || header.height == 0) {
        Reject("the picture has no pixels (" + std::to_string(header.width) + " x " + std::to_string(header.height) +
               ")");
    }
    // Catches the general error only to throw it again with the BMP prefix.
    try {
        CheckDimensions(header.width, rows, limits);
    } catch (const ImageError& error) {
        Reject(error.what());
    }
    if (header.planes != 1) {
        Reject("the header says " + std::to_string(header.planes) + " colour planes, not 1");
    }
    CheckPixelFormat(header);

    BmpLayout layout{};
    layout.width = static_cast<std::int32_t>(header.width);
    // A height of INT32_MIN has a magnitude of 2^31, which does not fit here, so this cast must
    // stay behind the CheckDimensions call.
    layout.height = static_cast<std::int32_t>(rows);
    layout.topDown = header.height < 0;
    layout.bitsPerPixel = header.bitsPerPixel;
    layout.compression = header.compression;
    layout.pixelOffset = ReadU32(data + 10);
    // Rows are padded to 4 bytes, so the bits are rounded up to a multiple of 32: 3 pixels of 24
    // bits are 72 bits, giving (72 + 31) / 32 * 4 = 12 bytes.
    layout.fileRowBytes = (static_cast<std::uint64_t>(header.width) * header.bitsPerPixel + 31) / 32 * 4;
    // Signed in the header; a negative or zero resolution says nothing.
    if (header.xPerMetre > 0 && header.yPerMetre > 0 && header.xPerMetre <= INT32_MAX && header.yPerMetre <= INT32_MAX) {
        layout.resolution = ImageMetadata::Resolution{header.xPerMetre, header.yPerMetre, true};
    }
    ReadMasks(data, size, header, layout);
    const bool masksAfterHeader =
        headerSize == kInfoHeaderBytes && (header.compression == kBitFields || header.compression == kAlphaBitFields);
    // After a 40-byte header come three masks, or four with alpha, and the palette starts behind
    // them. In longer headers headerEnd already covers them.
    const std::uint64_t maskBytes = !masksAfterHeader ? 0 : header.compression == kAlphaBitFields ? 16 : 12;
    ReadPalette(size, header, headerEnd + maskBytes, layout);
    CheckPixelData(header, headerEnd, fileSize, layout);
    return layout;
}

std::uint32_t ReadPixelBits(const std::uint8_t* source, std::uint32_t bitsPerPixel) {
    return bitsPerPixel == 16 ? ReadU16(source) : ReadU32(source);
}

// Writes one row as blue, green, red bytes, for pixels of 16 bits or more. It writes 3 bytes per
// pixel and leaves the padding of the target row alone.
void CopyDirectRow(const std::uint8_t* source, const BmpLayout& layout, std::uint8_t* row) {
    const std::size_t width = static_cast<std::size_t>(layout.width);
    if (layout.bitsPerPixel == 24) {
        std::memcpy(row, source, 3 * width);
        return;
    }
    if (layout.standardMasks) {
        for (std::size_t x = 0; x < width; ++x, source += 4, row += 3) {
            row[0] = source[0];
            row[1] = source[1];
            row[2] = source[2];
        }
        return;
    }
    const std::size_t step = layout.bitsPerPixel / 8;
    for (std::size_t x = 0; x < width; ++x, source += step, row += 3) {
        const std::uint32_t pixel = ReadPixelBits(source, layout.bitsPerPixel);
        row[0] = layout.blue.Read(pixel);
        row[1] = layout.green.Read(pixel);
        row[2] = layout.red.Read(pixel);
    }
}

// `index` comes straight from the pixel data and can exceed a short palette, so it is checked for
// each pixel. A palette entry begins with blue, green, red, the order of the image; the fourth
// byte of the longer form is left behind. `x` serves only the message.
void PutPaletteColour(const BmpLayout& layout, const std::uint8_t* palette, std::uint32_t index, std::int32_t x,
                      std::uint8_t* pixel) {
    if (index >= layout.paletteEntries) {
        Reject("pixel " + std::to_string(x) + " uses colour " + std::to_string(index) + " of a palette of " +
               std::to_string(layout.paletteEntries));
    }
    std::memcpy(pixel, palette + std::size_t{layout.paletteEntryBytes} * index, 3);
}

// Unpacks 1-, 4- or 8-bit indices, the leftmost pixel in the highest bits. For 4 bits and x = 3
// the bit position is 12, so the index comes from byte 1 with a shift of 8 - 4 - 4 = 0, its low
// nibble.
void CopyPaletteRow(const std::uint8_t* source, const BmpLayout& layout, const std::uint8_t* palette,
                    std::uint8_t* row) {
    const std::uint32_t bits = layout.bitsPerPixel;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::int32_t x = 0; x < layout.width; ++x, row += 3) {
        const std::uint64_t bitPosition = static_cast<std::uint64_t>(x) * bits;
        const std::uint32_t shift = 8 - bits - static_cast<std::uint32_t>(bitPosition % 8);
        PutPaletteColour(layout, palette, (source[bitPosition / 8] >> shift) & mask, x, row);
    }
}

// Run-length coded pixels (RLE8, or RLE4 with two pixels to a byte) decoded
// into `image`. Pixels the data skips (by a delta or the end of a line or of
// the picture) stay black. Every run and delta is checked against the
// picture before anything is written.
class RunLengthDecoder {
public:
    // Keeps references to the layout and the image and pointers into the file, so all of them must
    // outlive the decoder. One decoder serves one Decode call, as the position is not reset.
    RunLengthDecoder(const std::uint8_t* fileData, const BmpLayout& bitmapLayout, RgbImage& target)
        : data(fileData), layout(bitmapLayout), image(target), palette(fileData + bitmapLayout.paletteOffset),
          position(bitmapLayout.pixelOffset) {}

    void Decode() {
        // Codes come in byte pairs, and a lone last byte is ignored. A nonzero first byte is a run
        // length. After a zero, the second byte means end of line (0), end of bitmap (1), delta
        // (2) or, from 3 up, that many literal pixels.
        while (position + 2 <= layout.pixelEnd) {
            const std::uint32_t count = data[position];
            const std::uint32_t value = data[position + 1];
            position += 2;
            if (count > 0) {
                PutRun(count, value);
            } else if (value == 0) {
                // Only this code moves to the start of the next row. A run that reaches the right
                // edge does not wrap.
                x = 0;
                ++y;
            } else if (value == 1) {
                return;
            } else if (value == 2) {
                Delta();
            } else {
                PutAbsolute(value);
            }
        }
        // Data that stops without its end-of-bitmap marker ends the picture there.
    }

private:
    bool Rle4() const { return layout.compression == kRle4; }

    // Index `i` of a byte pair's colours: RLE4 alternates its two nibbles.
    std::uint32_t IndexOf(std::uint32_t value, std::uint32_t i) const {
        if (!Rle4()) {
            return value;
        }
        return i % 2 == 0 ? value >> 4 : value & 0x0Fu;
    }

    // Writes one pixel and steps right. The check is made here per pixel, so a run that is too
    // long has already written its first pixels when it throws; the image is local to ReadBmp and
    // goes with the exception. Row 0 is the bottom row.
    void Put(std::uint32_t index) {
        if (y >= layout.height || x >= layout.width) {
            Reject("a run writes past the picture (pixel " + std::to_string(x) + " of row " + std::to_string(y) + ")");
        }
        PutPaletteColour(layout, palette, index, x, image.BottomUpRow(y) + 3 * static_cast<std::size_t>(x));
        ++x;
    }

    void PutRun(std::uint32_t count, std::uint32_t value) {
        for (std::uint32_t i = 0; i < count; ++i) {
            Put(IndexOf(value, i));
        }
    }

    void PutAbsolute(std::uint32_t count) {
        // Two RLE4 pixels share a byte, and an odd count still takes a whole last one: 5 pixels
        // need 3 bytes.
        const std::uint64_t bytes = Rle4() ? (count + 1) / 2 : count;
        if (position + bytes > layout.pixelEnd) {
            Reject("the run-length data ends inside a run");
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t byte = data[position + (Rle4() ? i / 2 : i)];
            Put(Rle4() ? IndexOf(byte, i) : byte);
        }
        // 3 bytes are followed by one of padding, so the position moves by 4. The padding is not
        // part of the check above: it may be absent at the end of the data, and the loop in Decode
        // then stops.
        position += bytes + bytes % 2;  // each run fills whole 16-bit words
    }

    // Moves right and up by two unsigned bytes; it cannot go back.
    void Delta() {
        if (position + 2 > layout.pixelEnd) {
            Reject("the run-length data ends inside a delta");
        }
        x += data[position];
        y += data[position + 1];
        position += 2;
        // Resting just past the last pixel of a row, or at the start of the row after the last, is
        // allowed because nothing is written there. Put refuses any pixel that follows.
        if (y > layout.height || (y == layout.height && x > 0) || x > layout.width) {
            Reject("a delta moves past the picture (to pixel " + std::to_string(x) + " of row " + std::to_string(y) +
                   ")");
        }
    }

    const std::uint8_t* data;
    const BmpLayout& layout;
    RgbImage& image;
    const std::uint8_t* palette;
    std::uint64_t position;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

}  // namespace

bool LooksLikeBmp(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

RgbImage ReadBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (!LooksLikeBmp(data, size)) {
        throw ImageError("not a BMP file");
    }
    // The whole file is in memory, so both sizes are the same and each range ReadLayout accepts
    // can be read through `data`.
    const BmpLayout layout = ReadLayout(data, size, size, limits);
    RgbImage image(layout.width, layout.height);
    image.metadata.resolution = layout.resolution;
    if (layout.compression == kRle8 || layout.compression == kRle4) {
        RunLengthDecoder(data, layout, image).Decode();
        return image;
    }
    const std::uint8_t* palette = data + layout.paletteOffset;
    for (std::int32_t fileRow = 0; fileRow < layout.height; ++fileRow) {
        const std::uint8_t* source = data + layout.pixelOffset + static_cast<std::uint64_t>(fileRow) * layout.fileRowBytes;
        // File row 0 is the top or the bottom row of the picture depending on the header; the
        // copiers themselves need not know which.
        std::uint8_t* row = layout.topDown ? image.TopDownRow(fileRow) : image.BottomUpRow(fileRow);
        if (layout.bitsPerPixel > 8) {
            CopyDirectRow(source, layout, row);
        } else {
            CopyPaletteRow(source, layout, palette, row);
        }
    }
    return image;
}

RgbImage ReadBmp(PixelBytes&& file, const ReadLimits& limits) {
    if (!LooksLikeBmp(file.data(), file.size())) {
        throw ImageError("not a BMP file");
    }
    const BmpLayout layout = ReadLayout(file.data(), file.size(), file.size(), limits);
    // Only this layout matches the image's memory. Anything else goes to the copying overload,
    // which parses the headers again; `file` has not been changed up to here.
    if (layout.bitsPerPixel != 24 || layout.compression != kUncompressed || layout.topDown) {
        return ReadBmp(file.data(), file.size(), limits);
    }
    // The checks above put every row inside the file, so moving the pixels
    // to the front and cutting the rest keeps exactly the rows.
    const auto offset = static_cast<std::ptrdiff_t>(layout.pixelOffset);
    // The layout holds offsets and values, no pointers, so it stays usable after this. The front
    // must go before the resize, which counts from the first pixel row.
    file.erase(file.begin(), file.begin() + offset);
    file.resize(static_cast<std::size_t>(layout.fileRowBytes) * static_cast<std::size_t>(layout.height));
    RgbImage image(layout.width, layout.height, std::move(file));
    image.metadata.resolution = layout.resolution;
    // The padding came from the file and may hold any values, while a copied image never takes
    // them over.
    ZeroRowPadding(image.pixels.data(), image.width, image.height);
    return image;
}

// The palette must still lie within `size`. A head cut off inside the palette gives nothing, even
// though the dimensions were readable.
std::optional<BmpDimensions> ReadBmpDimensions(const std::uint8_t* head, std::size_t size) {
    if (!LooksLikeBmp(head, size)) {
        return std::nullopt;
    }
    try {
        // Any file size: only the headers are at stake.
        const BmpLayout layout = ReadLayout(head, size, UINT64_MAX, ReadLimits{});
        return BmpDimensions{layout.width, layout.height};
    } catch (const ImageError&) {
        return std::nullopt;
    }
}

// Takes `fileSize` separately so that the pixel range can be checked without the pixels being in
// memory. `offset` in the result counts from the start of the file and may lie beyond `headSize`.
std::optional<StoredBmpPixels> FindStoredBmpPixels(const std::uint8_t* head, std::size_t headSize,
                                                   std::uint64_t fileSize, const ReadLimits& limits) {
    if (!LooksLikeBmp(head, headSize)) {
        return std::nullopt;
    }
    BmpLayout layout{};
    try {
        layout = ReadLayout(head, headSize, fileSize, limits);
    } catch (const ImageError&) {
        return std::nullopt;
    }
    if (layout.bitsPerPixel != 24 || layout.compression != kUncompressed || layout.topDown) {
        return std::nullopt;
    }
    return StoredBmpPixels{layout.width, layout.height, layout.pixelOffset, layout.resolution};
}

std::vector<std::uint8_t> EncodeBmpHeaders(const RgbImage& image) {
    return EncodeBmpHeaders(image.width, image.height, image.metadata.resolution);
}

std::vector<std::uint8_t> EncodeBmpHeaders(std::int32_t width, std::int32_t height,
                                           const std::optional<ImageMetadata::Resolution>& resolution) {
    const std::uint64_t pixelBytes = RowStride(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t headerBytes = kFileHeaderBytes + kInfoHeaderBytes;
    const std::uint64_t fileBytes = headerBytes + pixelBytes;
    // The size field of the file header has 32 bits. The sum is made in 64 so that an excess is
    // seen here instead of wrapping.
    if (fileBytes > 0xFFFFFFFFu) {
        throw ImageError("the picture is too large for a BMP file");
    }
    // The vector starts zeroed, and the fields not written below, such as the number of palette
    // colours, rely on that.
    std::vector<std::uint8_t> file(static_cast<std::size_t>(headerBytes));
    file[0] = 'B';
    file[1] = 'M';
    WriteU32(&file[2], static_cast<std::uint32_t>(fileBytes));
    WriteU32(&file[10], static_cast<std::uint32_t>(headerBytes));
    std::uint8_t* header = &file[kFileHeaderBytes];
    WriteU32(header, kInfoHeaderBytes);
    WriteU32(header + 4, static_cast<std::uint32_t>(width));
    // A positive height marks the rows as bottom-up, the order in which the image holds them.
    WriteU32(header + 8, static_cast<std::uint32_t>(height));
    WriteU16(header + 12, 1);
    WriteU16(header + 14, 24);
    WriteU32(header + 16, kUncompressed);
    WriteU32(header + 20, static_cast<std::uint32_t>(pixelBytes));
    // The picture's own resolution in pixels per metre, else 0, which says
    // it is unknown: a figure made up here would pass for the picture's.
    const bool known = resolution && resolution->perMetre && resolution->x <= INT32_MAX && resolution->y <= INT32_MAX;
    WriteU32(header + 24, known ? resolution->x : 0);
    WriteU32(header + 28, known ? resolution->y : 0);
    return file;
}

std::vector<std::uint8_t> EncodeBmp(const RgbImage& image) {
    std::vector<std::uint8_t> file = EncodeBmpHeaders(image);
    // The pixels can follow unchanged because the image's rows are already bottom-up and padded as
    // the format wants. The resolution and size checks have been done by EncodeBmpHeaders.
    file.insert(file.end(), image.pixels.begin(), image.pixels.end());
    return file;
}

}  // namespace filter_host
