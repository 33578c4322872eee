/*
 * Finds the metadata segments in a JPEG's header, and rebuilds an encoder's file with other
 * metadata ahead of its scans. Both directions rest on VisitJpegHeader, which hands out segments
 * as offsets into the file's bytes, so those bytes must stay in place while segments are in use.
 * Reading sorts segments with the Is... tests, gathers profile pieces until the walk ends, and
 * asks a MetadataBudget before the result keeps variable-length data. Writing puts the new
 * segments first, then copies those that the same tests do not claim. CoefficientBytes stands
 * apart and computes a size from a frame header.
 */
#include "jpeg_markers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "byte_order.h"
#include "metadata_budget.h"

namespace filter_host {
namespace {

constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kApp2 = 0xE2;
constexpr std::uint8_t kComment = 0xFE;

constexpr std::uint8_t kJfifPrefix[] = {'J', 'F', 'I', 'F', 0};
// Identifier, version, units, two densities and the thumbnail's size.
constexpr std::size_t kJfifDataBytes = 14;
constexpr std::uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint8_t kIccPrefix[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// The identifier, then the piece's sequence number and the count of pieces.
constexpr std::size_t kIccHeaderBytes = sizeof kIccPrefix + 2;
// 65533 - 14 = 65519, the figure that kMaxJpegIccProfile multiplies by 255. The two must agree, or
// a profile that passes JpegHoldsIccProfile could need more pieces than a one-byte count can
// state.
constexpr std::size_t kIccPieceBytes = kMaxJpegMarkerData - kIccHeaderBytes;

// Markers that stand alone, without a length: TEM, RST0 to RST7, SOI.
bool StandsAlone(std::uint8_t marker) {
    // The range stops at 0xD8, so end-of-image (0xD9) is not covered; the walk tests for it before
    // it asks here.
    return marker == 0x01 || (marker >= 0xD0 && marker <= kStartOfImage);
}

bool StartsWith(const std::uint8_t* data, std::size_t length, const std::uint8_t* prefix, std::size_t prefixLength) {
    // The length is compared first, so memcmp does not read past a segment shorter than the
    // prefix.
    return length >= prefixLength && std::memcmp(data, prefix, prefixLength) == 0;
}

bool SegmentStartsWith(const std::uint8_t* file, const JpegSegment& segment, const std::uint8_t* prefix,
                       std::size_t prefixLength) {
    return StartsWith(file + segment.dataOffset, segment.dataLength, prefix, prefixLength);
}

bool IsJfif(const std::uint8_t* file, const JpegSegment& segment) {
    // Asking for all fourteen bytes lets JfifResolution read up to index 11 without a check of its
    // own.
    return segment.marker == kApp0 && segment.dataLength >= kJfifDataBytes &&
           SegmentStartsWith(file, segment, kJfifPrefix, sizeof kJfifPrefix);
}

bool IsExif(const std::uint8_t* file, const JpegSegment& segment) {
    return segment.marker == kApp1 && SegmentStartsWith(file, segment, kExifPrefix, sizeof kExifPrefix);
}

// Too short for its sequence numbers, an APP2 segment is no piece at all.
bool IsIccPiece(const std::uint8_t* file, const JpegSegment& segment) {
    // Add reads the two numbers after the identifier, and Profile skips the whole piece header;
    // both rely on this length test.
    return segment.marker == kApp2 && segment.dataLength >= kIccHeaderBytes &&
           SegmentStartsWith(file, segment, kIccPrefix, sizeof kIccPrefix);
}

// A profile's pieces as the header yields them, each numbered 1 to N of N
// and placed by its number whatever order the file holds them in; the
// profile is lost once a piece is repeated or numbered against the others.
class IccPieces {
public:
    void Add(const std::uint8_t* file, const JpegSegment& segment) {
        if (broken) {
            return;
        }
        const std::size_t sequence = file[segment.dataOffset + sizeof kIccPrefix];
        const std::size_t count = file[segment.dataOffset + sizeof kIccPrefix + 1];
        // The first piece fixes the count that the others must repeat. A count of zero leaves the
        // list empty, and the test below then rejects the piece.
        if (pieces.empty()) {
            pieces.resize(count);
        }
        // The order of these tests matters: the count must match the list, and the sequence number
        // lie within it, before the slot is looked at.
        if (count != pieces.size() || sequence == 0 || sequence > count || pieces[sequence - 1]) {
            // The flag has to outlast the clearing. With an empty list alone, the next piece would
            // pass for a first one and start the profile afresh.
            broken = true;
            pieces.clear();
            return;
        }
        pieces[sequence - 1] = segment;
    }

    // The profile; empty when a piece is missing or the pieces were broken.
    std::vector<std::uint8_t> Profile(const std::uint8_t* file) const {
        std::vector<std::uint8_t> profile;
        // Adding a broken piece emptied the list, so the loop then has nothing to visit and the
        // profile comes out empty.
        for (const std::optional<JpegSegment>& piece : pieces) {
            if (!piece) {
                return {};
            }
            const std::uint8_t* data = file + piece->dataOffset;
            profile.insert(profile.end(), data + kIccHeaderBytes, data + piece->dataLength);
        }
        return profile;
    }

private:
    std::vector<std::optional<JpegSegment>> pieces;
    bool broken = false;
};

// Pixels per metre for a JFIF density in dots per inch (unit 1) or per
// centimetre (unit 2), or the pixel aspect ratio (unit 0); the usual 1:1
// ratio says nothing.
std::optional<ImageMetadata::Resolution> JfifResolution(const std::uint8_t* jfif) {
    // Five identifier bytes and two version bytes come before the unit.
    const std::uint8_t unit = jfif[7];
    const std::size_t x = BigEndian16(jfif + 8);
    const std::size_t y = BigEndian16(jfif + 10);
    // A zero term gives neither a density nor a ratio. ReadJpegMetadata assigns this result as it
    // is, so such a header also clears a resolution found earlier.
    if (x == 0 || y == 0) {
        return std::nullopt;
    }
    if (unit == 1 || unit == 2) {
        // 300 dots per inch give 300 / 0.0254 = 11811.02, kept as 11811 per metre; AppendJfif
        // turns that back into 299.9994, which rounds to 300.
        const double metresPerUnit = unit == 1 ? 0.0254 : 0.01;
        const auto perMetre = [metresPerUnit](std::size_t density) {
            return static_cast<std::uint32_t>(std::lround(static_cast<double>(density) / metresPerUnit));
        };
        return ImageMetadata::Resolution{perMetre(x), perMetre(y), true};
    }
    // Any unit but 1 and 2 comes down to here, not just 0, and is taken as a ratio.
    if (x == y) {
        return std::nullopt;
    }
    return ImageMetadata::Resolution{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), false};
}

void AppendSegment(std::vector<std::uint8_t>& out, std::uint8_t marker, const std::uint8_t* head, std::size_t headLength,
                   const std::uint8_t* body, std::size_t bodyLength) {
    // The length field counts its own two bytes, so a 14-byte body is written as 16. Head and body
    // together may have at most 65533 bytes, or the sixteen-bit field would wrap; callers must see
    // to that, since nothing is checked here.
    const std::size_t length = 2 + headLength + bodyLength;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), head, head + headLength);
    out.insert(out.end(), body, body + bodyLength);
}

// The JFIF density for a resolution: dots per inch, or a ratio halved until
// both terms fit in sixteen bits.
void AppendJfif(std::vector<std::uint8_t>& out, const std::optional<ImageMetadata::Resolution>& resolution) {
    // Without a resolution these values stand, and JfifResolution reads them back as none.
    std::uint8_t unit = 0;
    std::uint32_t x = 1;
    std::uint32_t y = 1;
    if (resolution && resolution->perMetre) {
        const auto dotsPerInch = [](std::uint32_t perMetre) {
            // The lower bound matters for coarse pictures: 10 pixels per metre is 0.254 dots per
            // inch, which would round to a zero that JfifResolution takes as no resolution.
            return static_cast<std::uint32_t>(std::clamp<long>(std::lround(perMetre * 0.0254), 1, 65535));
        };
        unit = 1;
        x = dotsPerInch(resolution->x);
        y = dotsPerInch(resolution->y);
    } else if (resolution) {
        x = std::max<std::uint32_t>(resolution->x, 1);
        y = std::max<std::uint32_t>(resolution->y, 1);
        // Halving both terms together keeps the ratio, but for rounding: 200000:100000 becomes
        // 50000:25000 in two turns. The floor of 1 keeps the smaller term from vanishing, so
        // 200000:1 ends as 50000:1.
        while (x > 65535 || y > 65535) {
            x = std::max<std::uint32_t>(x / 2, 1);
            y = std::max<std::uint32_t>(y / 2, 1);
        }
    }
    const std::uint8_t jfif[kJfifDataBytes] = {'J', 'F', 'I', 'F', 0, 1, 1, unit,
                                               static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                                               static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y), 0, 0};
    AppendSegment(out, kApp0, jfif, sizeof jfif, nullptr, 0);
}

void AppendIccPieces(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& profile) {
    // Rounded up: a profile of 100000 bytes takes two pieces, of 65519 and 34481 bytes.
    const std::size_t count = (profile.size() + kIccPieceBytes - 1) / kIccPieceBytes;
    for (std::size_t piece = 0; piece < count; ++piece) {
        std::uint8_t header[kIccHeaderBytes];
        std::memcpy(header, kIccPrefix, sizeof kIccPrefix);
        // Numbered from 1, as IccPieces::Add expects. Neither number is cut short by its cast,
        // because AppendMetadata has already held the profile to 255 pieces.
        header[sizeof kIccPrefix] = static_cast<std::uint8_t>(piece + 1);
        header[sizeof kIccPrefix + 1] = static_cast<std::uint8_t>(count);
        const std::size_t start = piece * kIccPieceBytes;
        const std::size_t length = std::min(kIccPieceBytes, profile.size() - start);
        AppendSegment(out, kApp2, header, sizeof header, profile.data() + start, length);
    }
}

void AppendMetadata(std::vector<std::uint8_t>& out, const ImageMetadata& metadata) {
    // Written even when there is no resolution, so the output has a JFIF header in any case. The
    // JpegHolds tests below also keep AppendSegment within its length field.
    AppendJfif(out, metadata.resolution);
    if (!metadata.exif.empty() && JpegHoldsExif(metadata.exif)) {
        AppendSegment(out, kApp1, kExifPrefix, sizeof kExifPrefix, metadata.exif.data(), metadata.exif.size());
    }
    if (!metadata.iccProfile.empty() && JpegHoldsIccProfile(metadata.iccProfile)) {
        AppendIccPieces(out, metadata.iccProfile);
    }
    for (const ImageMetadata::Text& text : metadata.texts) {
        if (JpegHoldsText(text)) {
            AppendSegment(out, kComment, nullptr, 0, reinterpret_cast<const std::uint8_t*>(text.text.data()),
                          text.text.size());
        }
    }
}

// An APP1 without the EXIF prefix, or an APP2 that is no profile piece, is not claimed here and so
// survives the rewriting.
bool IsReplaced(const std::uint8_t* file, const JpegSegment& segment) {
    return IsJfif(file, segment) || IsExif(file, segment) || IsIccPiece(file, segment) || segment.marker == kComment;
}

// Where the segment's marker starts: its two marker bytes and two length
// bytes lie before its data.
std::size_t SegmentStart(const JpegSegment& segment) {
    // Fill bytes lie before this last 0xFF, so a copy that starts here leaves them out.
    return segment.dataOffset - 4;
}

// Calls `visit` with each segment of the header in file order, without
// holding them all; where the first scan starts, if the walk reached it.
template <typename Visit>
std::optional<std::size_t> VisitJpegHeader(const std::uint8_t* data, std::size_t size, Visit&& visit) {
    if (size < 2 || data[0] != 0xFF || data[1] != kStartOfImage) {
        return std::nullopt;
    }
    std::size_t at = 2;
    while (at < size && data[at] == 0xFF) {
        // Any number of 0xFF fill bytes may precede a marker's code.
        while (at < size && data[at] == 0xFF) {
            ++at;
        }
        // 0xFF followed by zero is an escaped data byte, not a marker.
        if (at == size || data[at] == 0x00) {
            break;
        }
        const std::uint8_t marker = data[at++];
        if (marker == kStartOfScan || marker == kEndOfImage) {
            if (marker == kStartOfScan) {
                // The position is already past the marker's code, so its 0xFF lies two back.
                return at - 2;
            }
            break;
        }
        if (StandsAlone(marker)) {
            continue;
        }
        if (size - at < 2) {
            break;
        }
        const std::size_t length = BigEndian16(data + at);
        // Comparing with what is left, rather than adding to the position, keeps both the
        // visitor's reads and the next step within the data.
        if (length < 2 || length > size - at) {
            break;
        }
        // In a file starting FF D8 FF FE 00 07, the length is read at offset 4, the data is five
        // bytes from offset 6, and the walk goes on at 11.
        visit(JpegSegment{marker, at + 2, length - 2});
        at += length;
    }
    return std::nullopt;
}

}  // namespace

bool IsJpegFrameHeader(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::uint64_t CoefficientBytes(const std::uint8_t* frame, std::uint64_t width, std::uint64_t height) {
    const unsigned components = frame[5];
    unsigned widest = 1;
    unsigned tallest = 1;
    for (unsigned c = 0; c < components; ++c) {
        // One byte holds both sampling factors, the horizontal one in its upper four bits and the
        // vertical one in its lower four.
        widest = std::max(widest, static_cast<unsigned>(frame[7 + 3 * c] >> 4));
        tallest = std::max(tallest, static_cast<unsigned>(frame[7 + 3 * c] & 15));
    }
    std::uint64_t bytes = 0;
    for (unsigned c = 0; c < components; ++c) {
        // A factor of zero counts as 1, which keeps the rounding below from dividing by zero.
        const std::uint64_t across = std::max(1u, static_cast<unsigned>(frame[7 + 3 * c] >> 4));
        const std::uint64_t down = std::max(1u, static_cast<unsigned>(frame[7 + 3 * c] & 15));
        const std::uint64_t blocksAcross = (width * across + 8 * widest - 1) / (8 * widest);
        const std::uint64_t blocksDown = (height * down + 8 * tallest - 1) / (8 * tallest);
        // For 100 by 50 pixels with factors 2x2, 1x1 and 1x1, the first component needs 13 by 7
        // blocks, padded to 14 by 8, or 14336 bytes. The others need 7 by 4 blocks, 3584 bytes
        // each, which makes 21504 in all.
        bytes += (blocksAcross + across - 1) / across * across * ((blocksDown + down - 1) / down * down) * 128;
    }
    return bytes;
}

JpegHeader WalkJpegHeader(const std::uint8_t* data, std::size_t size) {
    JpegHeader header;
    header.scanStart =
        VisitJpegHeader(data, size, [&header](const JpegSegment& segment) { header.segments.push_back(segment); });
    return header;
}

// Within the metadata budget: a file may hold any number of comments.
ImageMetadata ReadJpegMetadata(const std::uint8_t* data, std::size_t size) {
    ImageMetadata metadata;
    MetadataBudget budget;
    bool exifFound = false;
    IccPieces pieces;
    VisitJpegHeader(data, size, [&](const JpegSegment& segment) {
        const std::uint8_t* segmentData = data + segment.dataOffset;
        if (IsJfif(data, segment)) {
            metadata.resolution = JfifResolution(segmentData);
        } else if (IsExif(data, segment) && !exifFound) {
            // Set before the budget is asked, so that a later EXIF block does not take the place
            // of a first one that was too large.
            exifFound = true;
            if (budget.Keep(segment.dataLength - sizeof kExifPrefix)) {
                metadata.exif.assign(segmentData + sizeof kExifPrefix, segmentData + segment.dataLength);
            } else {
                budget.Drop("EXIF block");
            }
        } else if (IsIccPiece(data, segment)) {
            // Only the piece's place is noted; its bytes are copied after the walk, when the set
            // is known to be complete or not.
            pieces.Add(data, segment);
        } else if (segment.marker == kComment) {
            if (budget.Keep(segment.dataLength)) {
                metadata.texts.push_back(
                    {"Comment", std::string(segmentData, segmentData + segment.dataLength), false});
            } else {
                budget.Drop("comment");
            }
        }
    });
    // At most 255 pieces of 65519 bytes come to 16707345, just under the 16 MiB allowed for one
    // item. A profile is therefore dropped below only when the EXIF and comments kept before it
    // have used up the file's budget.
    std::vector<std::uint8_t> profile = pieces.Profile(data);
    if (!profile.empty()) {
        if (budget.Keep(profile.size())) {
            metadata.iccProfile = std::move(profile);
        } else {
            budget.Drop("ICC profile");
        }
    }
    metadata.dropped = budget.DroppedSentence();
    return metadata;
}

std::vector<std::uint8_t> WithJpegMetadata(const std::vector<std::uint8_t>& encoded, const ImageMetadata& metadata) {
    const std::uint8_t* file = encoded.data();
    const JpegHeader header = WalkJpegHeader(file, encoded.size());
    // Without a scan start there is no telling where the part to be copied unchanged begins.
    if (!header.scanStart) {
        throw ImageError("the encoder's JPEG has no readable header");
    }
    std::vector<std::uint8_t> out = {0xFF, kStartOfImage};
    // The last term is room for segment headers and comments; needing more costs only a
    // reallocation.
    out.reserve(encoded.size() + metadata.exif.size() + metadata.iccProfile.size() + 4096);
    AppendMetadata(out, metadata);
    for (const JpegSegment& segment : header.segments) {
        if (!IsReplaced(file, segment)) {
            out.insert(out.end(), file + SegmentStart(segment), file + segment.dataOffset + segment.dataLength);
        }
    }
    // From the first scan's marker on, the bytes are copied unparsed, later scans and tables
    // included.
    out.insert(out.end(), file + *header.scanStart, file + encoded.size());
    return out;
}

}  // namespace filter_host
