/*
 * Reads the orientation in an EXIF block, overwrites it in place, and turns a picture's pixels to
 * match an orientation. TiffReader serves both EXIF functions by finding the byte offset of the
 * value, which one reads and the other writes. Upright works from the number alone and copies the
 * metadata as it is, so an orientation in its EXIF keeps its old value until SetExifOrientation
 * changes it.
 */
#include "orientation.h"

#include <cstring>

namespace filter_host {
namespace {

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kShortType = 3;

// Reads the TIFF structure in its own byte order, every read checked.
class TiffReader {
public:
    explicit TiffReader(const std::vector<std::uint8_t>& tiff) : bytes(tiff) {
        // The byte order must be settled before Read16 checks the number 42, and the size before
        // either header field is read.
        littleEndian = bytes.size() >= 2 && bytes[0] == 'I' && bytes[1] == 'I';
        valid = bytes.size() >= 8 && (littleEndian || (bytes[0] == 'M' && bytes[1] == 'M')) && Read16(2) == 42;
    }

    bool Valid() const { return valid; }

    // The 64-bit sum cannot wrap for the 32-bit offsets and small lengths used here.
    bool Fits(std::uint64_t at, std::uint64_t length) const { return at + length <= bytes.size(); }

    // Reads without a check; the caller must have established that the bytes fit.
    std::uint32_t Read16(std::size_t at) const {
        return littleEndian ? static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8)
                            : static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
    }

    std::uint32_t Read32(std::size_t at) const {
        return littleEndian ? Read16(at) | Read16(at + 2) << 16 : Read16(at) << 16 | Read16(at + 2);
    }

    // Where the value of the orientation entry of the first directory lies.
    std::optional<std::size_t> OrientationValueOffset() const {
        if (!valid) {
            return std::nullopt;
        }
        const std::uint64_t directory = Read32(4);
        if (!Fits(directory, 2)) {
            return std::nullopt;
        }
        const std::uint32_t entries = Read16(static_cast<std::size_t>(directory));
        for (std::uint32_t i = 0; i < entries; ++i) {
            // Entries of 12 bytes follow the two-byte count. With the directory at 8, the first
            // entry is at 10 and its value at 18, the second at 22 and 30.
            const std::uint64_t entry = directory + 2 + 12 * std::uint64_t{i};
            if (!Fits(entry, 12)) {
                return std::nullopt;
            }
            const auto at = static_cast<std::size_t>(entry);
            // An entry with this tag but another type or count is passed over. A single short
            // occupies the first two bytes of the value field, in either byte order.
            if (Read16(at) == kOrientationTag && Read16(at + 2) == kShortType && Read32(at + 4) == 1) {
                return at + 8;
            }
        }
        return std::nullopt;
    }

    bool littleEndian = false;

private:
    const std::vector<std::uint8_t>& bytes;
    bool valid = false;
};

}  // namespace

std::optional<int> ExifOrientation(const std::vector<std::uint8_t>& exif) {
    const TiffReader reader(exif);
    const std::optional<std::size_t> value = reader.OrientationValueOffset();
    if (!value) {
        return std::nullopt;
    }
    const std::uint32_t orientation = reader.Read16(*value);
    if (orientation < 1 || orientation > 8) {
        return std::nullopt;
    }
    return static_cast<int>(orientation);
}

bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation) {
    const TiffReader reader(exif);
    const std::optional<std::size_t> value = reader.OrientationValueOffset();
    if (!value) {
        return false;
    }
    // The range is the caller's to keep. A value of 6 becomes 06 00 in little-endian order and 00
    // 06 in big-endian; the block's size does not change.
    const auto tagValue = static_cast<std::uint8_t>(orientation);
    exif[*value] = reader.littleEndian ? tagValue : 0;
    exif[*value + 1] = reader.littleEndian ? 0 : tagValue;
    return true;
}

RgbImage Upright(const RgbImage& image, int orientation) {
    // Orientations 5 to 8 exchange rows and columns, so x then runs over the stored height and y
    // over the stored width.
    const bool swapped = orientation >= 5 && orientation <= 8;
    const std::int32_t width = swapped ? image.height : image.width;
    const std::int32_t height = swapped ? image.width : image.height;
    RgbImage upright(width, height);
    upright.grayscale = image.grayscale;
    upright.metadata = image.metadata;
    const std::int32_t lastX = image.width - 1;
    const std::int32_t lastY = image.height - 1;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = upright.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x) {
            // The stored pixel shown at (x, y), both counted from the top left.
            std::int32_t fromX = x;
            std::int32_t fromY = y;
            // For a stored picture 4 wide and 3 high, orientation 6 gives one 3 wide and 4 high:
            // its top left pixel comes from (0, 2) and its top right from (0, 0). Values outside 2
            // to 8 copy the picture unturned.
            switch (orientation) {
            case 2: fromX = lastX - x; break;
            case 3: fromX = lastX - x; fromY = lastY - y; break;
            case 4: fromY = lastY - y; break;
            case 5: fromX = y; fromY = x; break;
            case 6: fromX = y; fromY = lastY - x; break;
            case 7: fromX = lastX - y; fromY = lastY - x; break;
            case 8: fromX = lastX - y; fromY = x; break;
            default: break;
            }
            std::memcpy(row + 3 * static_cast<std::size_t>(x),
                        image.TopDownRow(fromY) + 3 * static_cast<std::size_t>(fromX), 3);
        }
    }
    return upright;
}

}  // namespace filter_host
