/*
 * Turns bitmap files into RgbImage pictures and pictures back into 24-bit uncompressed bitmaps.
 * Reading passes through ReadLayout, which checks the headers, the palette and the extent of the
 * pixels and hands back a BmpLayout; the row copiers then index the data on the strength of those
 * checks. One ReadBmp copies rows out of a borrowed buffer, the other takes over the file's own
 * buffer when its rows already lie as the picture stores them, and FindStoredBmpPixels reports
 * where such rows begin. Writing builds the headers first and appends the pixels as they stand in
 * memory.
 */
#include "bmp_codec.h"

#include <cstring>
#include <string>

namespace filter_host {
namespace {

// Kept in 64 bits so that adding a header size read from the file cannot wrap.
constexpr std::uint64_t kFileHeaderBytes = 14;
constexpr std::uint64_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kUncompressed = 0;
constexpr std::uint32_t kBitFields = 3;

std::uint32_t ReadU16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8);
}

// Little-endian whatever the host's byte order. Each byte is widened before its shift: a plain
// byte promotes to int, where 0x80 << 24 does not fit.
std::uint32_t ReadU32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Copies the bits rather than converting the value, so FE FF FF FF gives -2 without relying on how
// an out-of-range conversion behaves.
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

[[noreturn]] void Reject(const std::string& reason) {
    throw ImageError("bad BMP: " + reason);
}

bool IsKnownInfoHeaderSize(std::uint32_t size) {
    // BITMAPINFOHEADER, its V2 and V3 extensions, BITMAPV4HEADER, BITMAPV5HEADER.
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// What ReadLayout has checked, with offsets counted from the start of the file. The height is a
// magnitude, its sign having gone into topDown; the palette fields stay 0 above 8 bits per pixel.
struct BmpLayout {
    std::int32_t width;
    std::int32_t height;
    bool topDown;
    std::uint32_t bitsPerPixel;
    std::uint64_t pixelOffset;
    std::uint64_t fileRowBytes;
    std::uint64_t paletteOffset;
    std::uint32_t paletteEntries;
};

// The standard masks of 32-bit blue-green-red-unused pixels, the only
// bit-field layout a plain byte copy reads correctly.
void CheckBitFields(const std::uint8_t* data, std::size_t size, std::uint64_t maskOffset) {
    if (maskOffset + 12 > size) {
        Reject("the colour masks run past the end of the file");
    }
    // The masks come in the order red, green, blue. Read as little-endian, these values put blue
    // in the first byte of a pixel, which is the order CopyDirectRow copies.
    if (ReadU32(data + maskOffset) != 0x00FF0000u || ReadU32(data + maskOffset + 4) != 0x0000FF00u ||
        ReadU32(data + maskOffset + 8) != 0x000000FFu) {
        Reject("32-bit pixels with colour masks other than 8-bit red, green, blue are not supported");
    }
}

// `data` holds the first `size` bytes of a file of `fileSize` bytes: the
// headers, palette and masks must lie within `size`, the pixels within
// `fileSize`.
BmpLayout ReadLayout(const std::uint8_t* data, std::size_t size, std::uint64_t fileSize, const ReadLimits& limits) {
    // Fourteen bytes of file header and the four that give the info header's size; the signature
    // test alone vouches for just two bytes.
    if (size < kFileHeaderBytes + 4) {
        Reject("the file is too short for a bitmap header");
    }
    const std::uint32_t headerSize = ReadU32(data + kFileHeaderBytes);
    if (!IsKnownInfoHeaderSize(headerSize)) {
        Reject("unsupported header of " + std::to_string(headerSize) +
               " bytes (only BITMAPINFOHEADER and its V2 to V5 successors are read)");
    }
    const std::uint64_t headerEnd = kFileHeaderBytes + headerSize;
    // The smallest accepted header has 40 bytes, so once this passes the fixed fields read below,
    // the last ending at byte 36 of the header, lie inside the data.
    if (headerEnd > size) {
        Reject("the header runs past the end of the file");
    }
    const std::uint8_t* header = data + kFileHeaderBytes;
    BmpLayout layout{};
    const std::int32_t width = ReadI32(header + 4);
    const std::int32_t height = ReadI32(header + 8);
    const std::uint32_t planes = ReadU16(header + 12);
    layout.bitsPerPixel = ReadU16(header + 14);
    const std::uint32_t compression = ReadU32(header + 16);
    const std::uint32_t coloursUsed = ReadU32(header + 32);

    // The height's sign gives the row order; its magnitude is taken in 64 bits
    // so that INT32_MIN has one.
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (width <= 0 || height == 0) {
        Reject("the picture has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    }
    // Caught and thrown again through Reject so that a size error carries the same prefix as the
    // other header errors.
    try {
        CheckDimensions(width, rows, limits);
    } catch (const ImageError& error) {
        Reject(error.what());
    }
    layout.width = width;
    layout.height = static_cast<std::int32_t>(rows);
    layout.topDown = height < 0;
    if (planes != 1) {
        Reject("the header says " + std::to_string(planes) + " colour planes, not 1");
    }

    const std::uint32_t bits = layout.bitsPerPixel;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
        Reject(std::to_string(bits) + "-bit pixels are not supported (only 1, 4, 8, 24 and 32)");
    }
    if (compression == kBitFields && bits == 32) {
        // Both cases give byte 54: the masks follow a 40-byte header directly, and in a longer one
        // they are the first fields after those 40 bytes.
        CheckBitFields(data, size, headerSize == kInfoHeaderBytes ? headerEnd : kFileHeaderBytes + kInfoHeaderBytes);
    } else if (compression != kUncompressed) {
        Reject("compression method " + std::to_string(compression) + " is not supported (only uncompressed)");
    }

    if (bits <= 8) {
        const std::uint32_t maxEntries = 1u << bits;
        // A count of 0 stands for the full palette, 2, 16 or 256 colours. A shorter palette is
        // allowed, so CopyPaletteRow has to check each index.
        layout.paletteEntries = coloursUsed == 0 ? maxEntries : coloursUsed;
        if (layout.paletteEntries > maxEntries) {
            Reject("the palette holds " + std::to_string(coloursUsed) + " colours, more than " +
                   std::to_string(bits) + "-bit pixels can index");
        }
        layout.paletteOffset = headerEnd;
        if (layout.paletteOffset + 4 * static_cast<std::uint64_t>(layout.paletteEntries) > size) {
            Reject("the palette runs past the end of the file");
        }
    }

    layout.pixelOffset = ReadU32(data + 10);
    // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // units, so 16 bytes with one of padding.
    layout.fileRowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t pixelBytes = layout.fileRowBytes * static_cast<std::uint64_t>(rows);
    if (layout.pixelOffset < headerEnd) {
        Reject("the pixel data offset " + std::to_string(layout.pixelOffset) + " lies inside the header");
    }
    // Compares by subtraction, after making sure that the offset is not beyond the file, so that
    // neither side can wrap around.
    if (layout.pixelOffset > fileSize || pixelBytes > fileSize - layout.pixelOffset) {
        Reject("the pixel data runs past the end of the file (" + std::to_string(pixelBytes) +
               " bytes from offset " + std::to_string(layout.pixelOffset) + ", file of " + std::to_string(fileSize) +
               " bytes)");
    }
    return layout;
}

// Copies the pixels and leaves the row's padding alone. A 32-bit pixel loses its fourth byte.
void CopyDirectRow(const std::uint8_t* source, std::uint32_t bitsPerPixel, std::int32_t width, std::uint8_t* row) {
    if (bitsPerPixel == 24) {
        std::memcpy(row, source, 3 * static_cast<std::size_t>(width));
        return;
    }
    for (std::int32_t x = 0; x < width; ++x, source += 4, row += 3) {
        row[0] = source[0];
        row[1] = source[1];
        row[2] = source[2];
    }
}

// Pixels are packed from the high bits of each byte down. At 4 bits, pixel 2 starts at bit 8, so
// it takes byte 1 shifted by 4; pixel 3 starts at bit 12 and takes the same byte shifted by 0.
void CopyPaletteRow(const std::uint8_t* source, const BmpLayout& layout, const std::uint8_t* palette,
                    std::uint8_t* row) {
    const std::uint32_t bits = layout.bitsPerPixel;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::int32_t x = 0; x < layout.width; ++x, row += 3) {
        const std::uint64_t bitPosition = static_cast<std::uint64_t>(x) * bits;
        const std::uint32_t shift = 8 - bits - static_cast<std::uint32_t>(bitPosition % 8);
        const std::uint32_t index = (source[bitPosition / 8] >> shift) & mask;
        if (index >= layout.paletteEntries) {
            Reject("pixel " + std::to_string(x) + " uses colour " + std::to_string(index) + " of a palette of " +
                   std::to_string(layout.paletteEntries));
        }
        // Palette entries are four bytes long, and the first three are already in the order of the
        // picture's pixels.
        std::memcpy(row, palette + 4 * index, 3);
    }
}

}  // namespace

bool LooksLikeBmp(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

// Needs the whole file in `data`, which is why the size serves ReadLayout both as the bytes at
// hand and as the file's length.
RgbImage ReadBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (!LooksLikeBmp(data, size)) {
        throw ImageError("not a BMP file");
    }
    const BmpLayout layout = ReadLayout(data, size, size, limits);
    RgbImage image(layout.width, layout.height);
    // Above 8 bits per pixel the offset is 0 and the pointer goes unused.
    const std::uint8_t* palette = data + layout.paletteOffset;
    for (std::int32_t fileRow = 0; fileRow < layout.height; ++fileRow) {
        const std::uint8_t* source = data + layout.pixelOffset + static_cast<std::uint64_t>(fileRow) * layout.fileRowBytes;
        std::uint8_t* row = layout.topDown ? image.TopDownRow(fileRow) : image.BottomUpRow(fileRow);
        if (layout.bitsPerPixel > 8) {
            CopyDirectRow(source, layout.bitsPerPixel, layout.width, row);
        } else {
            CopyPaletteRow(source, layout, palette, row);
        }
    }
    return image;
}

// Avoids a second buffer of the picture's size by making the file's buffer the picture. This works
// just for 24-bit bottom-up files; others go to the copying overload. The header checks only read,
// so the buffer is still whole when it is passed on.
RgbImage ReadBmp(std::vector<std::uint8_t>&& file, const ReadLimits& limits) {
    if (!LooksLikeBmp(file.data(), file.size())) {
        throw ImageError("not a BMP file");
    }
    const BmpLayout layout = ReadLayout(file.data(), file.size(), file.size(), limits);
    if (layout.bitsPerPixel != 24 || layout.topDown) {
        return ReadBmp(file.data(), file.size(), limits);
    }
    // The checks above put every row inside the file, so moving the pixels
    // to the front and cutting the rest keeps exactly the rows.
    const auto offset = static_cast<std::ptrdiff_t>(layout.pixelOffset);
    file.erase(file.begin(), file.begin() + offset);
    file.resize(static_cast<std::size_t>(layout.fileRowBytes) * static_cast<std::size_t>(layout.height));
    RgbImage image(layout.width, layout.height, std::move(file));
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(image.width);
    // The padding still holds whatever the file had there. EncodeBmp writes the pixel buffer out
    // with its padding, so those bytes would otherwise reach the output.
    for (std::int32_t y = 0; y < image.height; ++y) {
        std::memset(image.BottomUpRow(y) + rowBytes, 0, image.Stride() - rowBytes);
    }
    return image;
}

// `head` need only reach past the headers, as the pixels are checked against `fileSize`. Nothing
// is returned for a malformed file as well as for a valid one of another layout, so the reason for
// a refusal has to come from ReadBmp.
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
    if (layout.bitsPerPixel != 24 || layout.topDown) {
        return std::nullopt;
    }
    return StoredBmpPixels{layout.width, layout.height, layout.pixelOffset};
}

std::vector<std::uint8_t> EncodeBmpHeaders(const RgbImage& image) {
    return EncodeBmpHeaders(image.width, image.height);
}

std::vector<std::uint8_t> EncodeBmpHeaders(std::int32_t width, std::int32_t height) {
    const std::uint64_t pixelBytes = RowStride(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t headerBytes = kFileHeaderBytes + kInfoHeaderBytes;
    const std::uint64_t fileBytes = headerBytes + pixelBytes;
    // The size field has 32 bits. The check also covers the narrowing of pixelBytes below, which
    // is smaller than fileBytes.
    if (fileBytes > 0xFFFFFFFFu) {
        throw ImageError("the picture is too large for a BMP file");
    }
    // Starts zeroed, so the fields not set below, such as the reserved bytes and the palette
    // counts, are 0.
    std::vector<std::uint8_t> file(static_cast<std::size_t>(headerBytes));
    file[0] = 'B';
    file[1] = 'M';
    WriteU32(&file[2], static_cast<std::uint32_t>(fileBytes));
    WriteU32(&file[10], static_cast<std::uint32_t>(headerBytes));
    std::uint8_t* header = &file[kFileHeaderBytes];
    WriteU32(header, kInfoHeaderBytes);
    WriteU32(header + 4, static_cast<std::uint32_t>(width));
    // A positive height declares the rows bottom-up.
    WriteU32(header + 8, static_cast<std::uint32_t>(height));
    WriteU16(header + 12, 1);
    WriteU16(header + 14, 24);
    WriteU32(header + 16, kUncompressed);
    WriteU32(header + 20, static_cast<std::uint32_t>(pixelBytes));
    // 72 dots per inch, the resolution most programs assume.
    WriteU32(header + 24, 2835);
    // The field counts pixels per metre: 72 / 0.0254 is 2834.6, rounded up.
    WriteU32(header + 28, 2835);
    return file;
}

std::vector<std::uint8_t> EncodeBmp(const RgbImage& image) {
    std::vector<std::uint8_t> file = EncodeBmpHeaders(image);
    file.insert(file.end(), image.pixels.begin(), image.pixels.end());
    return file;
}

}  // namespace filter_host
