// The JPEG marker layer on files built byte by byte: the walk of the header
// stops at every kind of lying length without reading past the data (the
// bytes end at an inaccessible page), metadata is found in every order its
// segments may come in, a profile's pieces are placed by their numbers, and
// metadata written into an encoder's file replaces what it held and reads
// back as it was. Nothing here needs a codec, so it runs in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "image.h"
#include "image_files.h"
#include "jpeg_markers.h"
#include "jpeg_segments.h"
#include "orientation.h"

namespace {

using filter_host::ImageMetadata;
using filter_host::JpegHeader;
using filter_host::JpegSegment;
using Bytes = std::vector<std::uint8_t>;

using test_support::Segment;

// The whole string is copied, zero bytes within it included. A caller that needs a terminating
// zero has to append it as a char to a std::string, because a literal converted to std::string
// ends at its first zero.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Each braced list in a call becomes a Bytes of its own, so markers, whole segments and loose
// bytes can be mixed in one file. The parts are copied in the order given with nothing added
// between them, which lets a test put a broken length exactly where it wants one.
Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The constants below are built at start-up in the order they stand in, so one that uses another
// has to come after it.
const Bytes kStartOfImage = {0xFF, 0xD8};
const Bytes kEndOfImage = {0xFF, 0xD9};
// A start of scan and bytes that stand for entropy-coded data, a stuffed
// 0xFF 0x00 among them.
const Bytes kScan = Joined({Segment(0xDA, {1, 1, 0, 0, 63, 0}), {0x12, 0xFF, 0x00, 0x34}, {0xFF, 0xD9}});
// The parentheses matter: Bytes(65, 9) is 65 bytes of value 9, while braces would give the two
// bytes 65 and 9.
const Bytes kTable = Segment(0xDB, Bytes(65, 9));

// Builds the 14 data bytes of a JFIF header: the identifier with its zero, version 1.02, the unit,
// both densities with the high byte first, and an empty thumbnail. A density of 300 is 0x012C and
// becomes 0x01, 0x2C. Unit 0 makes the densities a bare ratio, 1 means per inch and 2 per
// centimetre.
Bytes JfifData(std::uint8_t unit, std::uint16_t x, std::uint16_t y) {
    return {'J', 'F', 'I', 'F', 0, 1, 2, unit, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y), 0, 0};
}

// The identifier takes six bytes of the segment before the TIFF block starts, and offsets inside
// the block count from the block, not from the segment. The size limits tested further down
// subtract these six bytes.
Bytes ExifData(const Bytes& tiff) {
    return Joined({{'E', 'x', 'i', 'f', 0, 0}, tiff});
}

// The identifier with its zero is 12 bytes and the two numbers add 2, so 14 bytes come before the
// profile data. Sequence numbers start at 1. Both numbers are cut to one byte, so a test has to
// stay within 0 to 255.
Bytes IccPieceData(int sequence, int count, const Bytes& data) {
    return Joined({Text(std::string("ICC_PROFILE") + '\0'),
                   {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(count)},
                   data});
}

// A TIFF block whose first directory holds the orientation as a short.
Bytes TiffWithOrientation(int orientation) {
    // The layout is little-endian and 26 bytes long: the header names offset 8, the entry count is
    // there, and the single entry starts at 10. Its type is at byte 12, its value count at 14 and
    // the orientation at 18. Tests below patch bytes 12 and 14 by index, so these positions must
    // not move.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// The walk and the reader over `file` copied to the end of a guarded
// buffer, so that one byte read past the end faults.
JpegHeader GuardedWalk(const Bytes& file) {
    test_support::GuardedBuffer buffer(file.size());
    std::copy(file.begin(), file.end(), buffer.Data());
    // The result is used after the buffer is gone. That works because the tests treat its
    // positions as offsets and apply them to `file`, which holds the same bytes.
    return filter_host::WalkJpegHeader(buffer.Data(), buffer.Size());
}

ImageMetadata GuardedRead(const Bytes& file) {
    test_support::GuardedBuffer buffer(file.size());
    std::copy(file.begin(), file.end(), buffer.Data());
    return filter_host::ReadJpegMetadata(buffer.Data(), buffer.Size());
}

// One file and what the walk should make of it. A walk that stops early still reports the segments
// it had passed, so `markers` may be filled while `reachesScan` is false.
struct WalkCase {
    const char* name;
    Bytes file;
    // The markers found, in order, and whether the walk reached a scan.
    std::vector<std::uint8_t> markers;
    bool reachesScan;
};

std::vector<WalkCase> WalkCases() {
    const Bytes comment = Segment(0xFE, Text("kept"));
    // A length counts its own two bytes, so 7 promises five data bytes where four follow, and 0 or
    // 1 cannot even cover itself. A length of 3 before "abc" is valid for 'a' alone: the comment
    // is listed, then the walk stops at 'b'. Stand-alone markers and the end of the image are
    // passed over or end the walk without being listed. After bytes that are no marker, the walk
    // is not expected to search for the next one.
    return {
        {"a plain header", Joined({kStartOfImage, comment, kTable, kScan}), {0xFE, 0xDB}, true},
        {"fill bytes before markers", Joined({kStartOfImage, {0xFF, 0xFF}, comment, {0xFF}, kTable, {0xFF}, kScan}),
         {0xFE, 0xDB}, true},
        {"stand-alone markers between segments", Joined({kStartOfImage, {0xFF, 0xD0, 0xFF, 0x01}, comment, kScan}),
         {0xFE}, true},
        {"no scan, only the end of the image", Joined({kStartOfImage, comment, kEndOfImage}), {0xFE}, false},
        {"a segment ending exactly at the end of the data", Joined({kStartOfImage, kTable, comment}), {0xDB, 0xFE},
         false},
        {"a length one byte past the end", Joined({kStartOfImage, kTable, {0xFF, 0xFE, 0x00, 0x07, 'a', 'b', 'c', 'd'}}),
         {0xDB}, false},
        {"a length of 65535 in a short file", Joined({kStartOfImage, comment, {0xFF, 0xE1, 0xFF, 0xFF, 'E'}}), {0xFE},
         false},
        {"a length of one", Joined({kStartOfImage, comment, {0xFF, 0xE1, 0x00, 0x01}, kScan}), {0xFE}, false},
        {"a length of zero", Joined({kStartOfImage, comment, {0xFF, 0xE1, 0x00, 0x00}, kScan}), {0xFE}, false},
        {"a length cut after its first byte", Joined({kStartOfImage, comment, {0xFF, 0xE1, 0x00}}), {0xFE}, false},
        {"a marker code cut off", Joined({kStartOfImage, comment, {0xFF, 0xFF}}), {0xFE}, false},
        {"a length too short for its data", Joined({kStartOfImage, {0xFF, 0xFE, 0x00, 0x03, 'a', 'b', 'c'}, kScan}),
         {0xFE}, false},
        {"a stuffed zero where a marker belongs", Joined({kStartOfImage, {0xFF, 0x00}, comment, kScan}), {}, false},
        {"bytes that are no marker", Joined({kStartOfImage, {0x12, 0x34}, comment, kScan}), {}, false},
        {"no start of image", Joined({comment, kScan}), {}, false},
        {"the start of image alone", kStartOfImage, {}, false},
    };
}

TEST(JpegMarkers, TheWalkStopsAtEveryLyingLengthWithoutReadingPastTheData) {
    for (const WalkCase& test : WalkCases()) {
        SCOPED_TRACE(test.name);
        const JpegHeader header = GuardedWalk(test.file);
        std::vector<std::uint8_t> markers;
        for (const JpegSegment& segment : header.segments) {
            markers.push_back(segment.marker);
            // This has to be an ASSERT, because the offsets are used to index the file just below
            // and a wrong one would read outside the vector.
            ASSERT_LE(segment.dataOffset + segment.dataLength, test.file.size());
            // The two length bytes before the data count themselves and the data.
            const std::size_t length = static_cast<std::size_t>(test.file[segment.dataOffset - 2]) << 8 |
                                       test.file[segment.dataOffset - 1];
            EXPECT_EQ(segment.dataLength + 2, length);
        }
        EXPECT_EQ(markers, test.markers);
        // Stops the test on a mismatch, so the offset is not dereferenced below when the walk
        // found no scan.
        ASSERT_EQ(header.scanStart.has_value(), test.reachesScan);
        if (test.reachesScan) {
            // The scan start is the position of the 0xFF of the marker itself, not of the scan's
            // data.
            EXPECT_EQ(test.file[*header.scanStart], 0xFF);
            EXPECT_EQ(test.file[*header.scanStart + 1], 0xDA);
        }
        // The result is not looked at: the point is that the reader, too, gets through the file
        // without touching the guarded page.
        GuardedRead(test.file);
    }
}

TEST(JpegMarkers, MetadataBehindALyingLengthIsDroppedAndWhatCameBeforeKept) {
    // The length 0x1000 claims 4094 data bytes, but only 32 follow: the six of the identifier and
    // a 26-byte TIFF block. The block is well formed, so a reader that clipped the segment to the
    // end of the data would find it, and the test would fail.
    const Bytes file = Joined({kStartOfImage, Segment(0xFE, Text("before")), {0xFF, 0xE1, 0x10, 0x00},
                               ExifData(TiffWithOrientation(6))});
    const ImageMetadata metadata = GuardedRead(file);
    ASSERT_EQ(metadata.texts.size(), 1u);
    EXPECT_EQ(metadata.texts[0].text, "before");
    EXPECT_TRUE(metadata.exif.empty());
}

// One segment of the header, and what it adds to the metadata.
struct Part {
    Bytes segment;
    const char* comment;  // the text it adds, if a comment
};

TEST(JpegMarkers, MetadataIsFoundInEveryOrderOfItsSegments) {
    const Bytes tiff = TiffWithOrientation(6);
    // The byte values run on from 7 and wrap past 255 to 0, and the profile is cut into unequal
    // pieces of 100, 150 and 50 bytes. Pieces put together in the wrong order, or placed as if
    // they were of equal size, therefore give a different profile.
    const Bytes profile = [] {
        Bytes bytes(300);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
        return bytes;
    }();
    const Bytes first(profile.begin(), profile.begin() + 100);
    const Bytes second(profile.begin() + 100, profile.begin() + 250);
    const Bytes third(profile.begin() + 250, profile.end());
    // EXIF and the segment after it share the marker 0xE1, so in half of the orders a segment that
    // is not EXIF comes first. The reader has to tell them apart by identifier and not by marker.
    const std::vector<Part> parts = {
        {Segment(0xE0, JfifData(1, 300, 300)), nullptr},
        {Segment(0xE1, ExifData(tiff)), nullptr},
        {Segment(0xE1, Joined({Text("http://ns.adobe.com/xap/1.0/"), {0, '<', '/', '>'}})), nullptr},
        {Segment(0xE2, IccPieceData(1, 3, first)), nullptr},
        {Segment(0xE2, IccPieceData(2, 3, second)), nullptr},
        {Segment(0xE2, IccPieceData(3, 3, third)), nullptr},
        {Segment(0xFE, Text("one")), "one"},
        {Segment(0xFE, Text("two")), "two"},
    };
    std::vector<std::size_t> order(parts.size());
    // The order must start out sorted, since next_permutation returns false once it has passed the
    // last arrangement and would skip those before the starting one.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t orders = 0;
    do {
        Bytes file = kStartOfImage;
        std::vector<std::string> comments;
        for (const std::size_t index : order) {
            file.insert(file.end(), parts[index].segment.begin(), parts[index].segment.end());
            if (parts[index].comment != nullptr) {
                // Comments are collected in this file's order, because the reader is expected to
                // return them as they come in the file and not in a fixed order.
                comments.emplace_back(parts[index].comment);
            }
            // A table among the metadata, as encoders may put one anywhere.
            if (index == 2) {
                // The table follows part 2 wherever that part lands, so over the permutations it
                // is tried in different places, between two profile pieces and right before the
                // scan among them.
                file.insert(file.end(), kTable.begin(), kTable.end());
            }
        }
        file.insert(file.end(), kScan.begin(), kScan.end());
        const ImageMetadata metadata = filter_host::ReadJpegMetadata(file.data(), file.size());
        ++orders;
        // An ASSERT ends the test at the first order that fails, instead of repeating the same
        // failure for thousands of orders. The number in the message tells which one it was.
        ASSERT_EQ(metadata.exif, tiff) << "order " << orders;
        ASSERT_EQ(metadata.iccProfile, profile) << "order " << orders;
        ASSERT_TRUE(metadata.resolution);
        ASSERT_EQ(metadata.resolution->x, 11811u) << "300 / 0.0254, rounded";
        ASSERT_EQ(metadata.texts.size(), 2u);
        ASSERT_EQ(metadata.texts[0].text, comments[0]);
        ASSERT_EQ(metadata.texts[1].text, comments[1]);
        ASSERT_EQ(metadata.texts[0].keyword, "Comment");
    } while (std::next_permutation(order.begin(), order.end()));
    // Eight parts have 8! = 40320 orders. The count shows that the loop went through them all.
    EXPECT_EQ(orders, 40320u);
}

struct ProfileCase {
    const char* name;
    std::vector<Bytes> pieces;  // APP2 data, in file order
    Bytes profile;              // expected, empty when dropped
};

TEST(JpegMarkers, AProfileIsKeptOnlyWhenEachPieceIsThereOnce) {
    const Bytes a = {1, 2, 3};
    const Bytes b = {4, 5};
    const Bytes c = {6};
    // Two kinds of fault are kept apart. A segment that carries the identifier and both numbers is
    // a piece, and one piece with a bad number, a repeat or a different count drops the whole
    // profile, even if the others would be complete, as with piece 0 beside piece 1 of 1. A
    // segment without the identifier or the numbers is passed over and does no harm.
    const std::vector<ProfileCase> cases = {
        {"in order", {IccPieceData(1, 3, a), IccPieceData(2, 3, b), IccPieceData(3, 3, c)}, {1, 2, 3, 4, 5, 6}},
        {"backwards", {IccPieceData(3, 3, c), IccPieceData(2, 3, b), IccPieceData(1, 3, a)}, {1, 2, 3, 4, 5, 6}},
        {"shuffled", {IccPieceData(2, 3, b), IccPieceData(3, 3, c), IccPieceData(1, 3, a)}, {1, 2, 3, 4, 5, 6}},
        {"one piece of one", {IccPieceData(1, 1, a)}, a},
        {"a piece missing", {IccPieceData(1, 3, a), IccPieceData(3, 3, c)}, {}},
        {"a piece twice", {IccPieceData(1, 2, a), IccPieceData(1, 2, a), IccPieceData(2, 2, b)}, {}},
        {"a piece thrice, then the rest",
         {IccPieceData(1, 2, a), IccPieceData(1, 2, a), IccPieceData(1, 2, a), IccPieceData(2, 2, b)}, {}},
        {"counts that disagree", {IccPieceData(1, 2, a), IccPieceData(2, 3, b)}, {}},
        {"sequence number zero", {IccPieceData(0, 1, a), IccPieceData(1, 1, b)}, {}},
        {"sequence number past the count", {IccPieceData(1, 2, a), IccPieceData(3, 2, b)}, {}},
        {"a count of zero", {IccPieceData(1, 0, a)}, {}},
        {"pieces of no bytes", {IccPieceData(1, 2, {}), IccPieceData(2, 2, {})}, {}},
        // Too short for the sequence numbers: not a piece at all, as decoders
        // read it, so the real pieces still make the profile.
        {"an identifier without numbers", {Text(std::string("ICC_PROFILE") + '\0'), IccPieceData(1, 1, a)}, a},
        {"another identifier", {Joined({Text("ICC_PROFILX"), {0, 1, 1, 9}}), IccPieceData(1, 1, a)}, a},
    };
    for (const ProfileCase& test : cases) {
        SCOPED_TRACE(test.name);
        Bytes file = kStartOfImage;
        for (const Bytes& piece : test.pieces) {
            const Bytes segment = Segment(0xE2, piece);
            file.insert(file.end(), segment.begin(), segment.end());
        }
        file.insert(file.end(), kScan.begin(), kScan.end());
        // A dropped profile reads as an empty vector, the same as a file that has none.
        EXPECT_EQ(GuardedRead(file).iccProfile, test.profile);
    }
}

struct DensityCase {
    const char* name;
    Bytes jfif;  // APP0 data
    std::optional<ImageMetadata::Resolution> resolution;
};

TEST(JpegMarkers, TheJfifDensityIsReadInPixelsPerMetre) {
    // Both helpers wrap the expected value in an optional, so that it can share a column with
    // std::nullopt. The last member separates densities per metre from numbers that mean only a
    // ratio.
    const auto perMetre = [](std::uint32_t x, std::uint32_t y) {
        return std::optional<ImageMetadata::Resolution>(ImageMetadata::Resolution{x, y, true});
    };
    const auto ratio = [](std::uint32_t x, std::uint32_t y) {
        return std::optional<ImageMetadata::Resolution>(ImageMetadata::Resolution{x, y, false});
    };
    // Leaves 13 data bytes, one fewer than a complete header, with the density still intact. The
    // segment is expected to be ignored for its size although the values could be read.
    Bytes shortJfif = JfifData(1, 300, 300);
    shortJfif.pop_back();
    // Same size and density as a valid header, differing only in the identifier, so a reader that
    // looks at the marker or the first two letters alone would wrongly take its density.
    Bytes extension = JfifData(1, 300, 300);
    extension[1] = 'F';
    extension[2] = 'X';
    extension[3] = 'X';
    // A 1:1 ratio says nothing about the image and is expected as no resolution, while 2:1 is kept
    // as it stands. A zero on one axis drops both axes, even though the other holds 300.
    const std::vector<DensityCase> cases = {
        {"300 dots per inch", JfifData(1, 300, 300), perMetre(11811, 11811)},  // 300 / 0.0254 = 11811.02
        {"72 by 96 dots per inch", JfifData(1, 72, 96), perMetre(2835, 3780)},  // 2834.6, 3779.5
        {"118 dots per centimetre", JfifData(2, 118, 118), perMetre(11800, 11800)},
        {"the usual 1:1 ratio", JfifData(0, 1, 1), std::nullopt},
        {"a 2:1 ratio", JfifData(0, 2, 1), ratio(2, 1)},
        {"a density of zero", JfifData(1, 0, 300), std::nullopt},
        {"a header one byte short", shortJfif, std::nullopt},
        {"the JFXX extension", extension, std::nullopt},
    };
    for (const DensityCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes file = Joined({kStartOfImage, Segment(0xE0, test.jfif), kScan});
        const ImageMetadata metadata = GuardedRead(file);
        // Checked first and with ASSERT, so that both optionals are known to hold a value when
        // they are dereferenced below.
        ASSERT_EQ(metadata.resolution.has_value(), test.resolution.has_value());
        if (test.resolution) {
            EXPECT_EQ(metadata.resolution->x, test.resolution->x);
            EXPECT_EQ(metadata.resolution->y, test.resolution->y);
            EXPECT_EQ(metadata.resolution->perMetre, test.resolution->perMetre);
        }
    }
    // As decoders read two JFIF headers: the later one's density.
    const Bytes twice =
        Joined({kStartOfImage, Segment(0xE0, JfifData(1, 300, 300)), Segment(0xE0, JfifData(1, 72, 72)), kScan});
    ASSERT_TRUE(GuardedRead(twice).resolution);
    EXPECT_EQ(GuardedRead(twice).resolution->x, 2835u);
}

TEST(JpegMarkers, TheFirstExifBlockIsCarriedAsItIs) {
    const Bytes first = TiffWithOrientation(6);
    const Bytes second = TiffWithOrientation(3);
    Bytes notExif = ExifData(first);
    notExif[5] = 1;  // "Exif\0\1"
    // The near miss comes first and the second real block last, with orientation 3 instead of 6.
    // Taking the first 0xE1 segment by marker or the last EXIF block would both show.
    const Bytes file = Joined({kStartOfImage, Segment(0xE1, notExif), Segment(0xE1, ExifData(first)),
                               Segment(0xE1, ExifData(second)), kScan});
    const ImageMetadata metadata = GuardedRead(file);
    EXPECT_EQ(metadata.exif, first);
    EXPECT_EQ(filter_host::ExifOrientation(metadata.exif), 6);
    // An identifier with no TIFF bytes behind it is expected to leave the metadata without EXIF.
    EXPECT_TRUE(GuardedRead(Joined({kStartOfImage, Segment(0xE1, ExifData({})), kScan})).exif.empty());
}

// Where the first directory lies and how many entries it claims, in a TIFF
// block of `size` bytes whose other bytes hold orientation entries.
Bytes TiffWithDirectoryAt(std::uint32_t directory, std::uint16_t entries, std::size_t size) {
    // The block starts as zeros, so whatever does not fit below stays zero. The header fills bytes
    // 0 to 7, which means a directory that is to be read must lie at 8 or later.
    Bytes tiff(size, 0);
    const Bytes head = {'I', 'I', 42, 0, static_cast<std::uint8_t>(directory), static_cast<std::uint8_t>(directory >> 8),
                        static_cast<std::uint8_t>(directory >> 16), static_cast<std::uint8_t>(directory >> 24)};
    std::copy(head.begin(), head.end(), tiff.begin());
    // The count is written only if both its bytes fit: in 22 bytes a directory at 20 gets one, a
    // directory at 21 does not. At 0xFFFFFFF0 the sum is 0xFFFFFFF2, which has not wrapped, so
    // nothing is written there either.
    if (directory + 2 <= size) {
        tiff[directory] = static_cast<std::uint8_t>(entries);
        tiff[directory + 1] = static_cast<std::uint8_t>(entries >> 8);
    }
    // Entries are laid down wherever 12 bytes fit, whatever count the directory claims. With the
    // directory at 8 in 22 bytes, one entry fills 10 to 21. The case with a count of zero thus has
    // a valid orientation in place, which a reader that ignores the count would find.
    for (std::size_t entry = directory + 2; entry + 12 <= size; entry += 12) {
        const Bytes orientation = {0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};
        std::copy(orientation.begin(), orientation.end(), tiff.begin() + static_cast<std::ptrdiff_t>(entry));
    }
    return tiff;
}

struct DirectoryCase {
    const char* name;
    Bytes tiff;
    // Empty when no valid orientation can be read, which covers both a missing entry and an entry
    // with a value outside 1 to 8.
    std::optional<int> orientation;
    // Whether there is an orientation entry to set, whatever its value.
    bool settable;
};

TEST(JpegMarkers, TheOrientationIsReadWithEveryOffsetChecked) {
    Bytes wrongType = TiffWithOrientation(6);
    wrongType[12] = 4;  // a long, not a short
    Bytes twoValues = TiffWithOrientation(6);
    // Byte 14 is the low byte of the entry's value count, so the entry now claims two shorts.
    twoValues[14] = 2;
    // The block sizes sit on the edges: the directory at 8 has its entry end exactly at byte 22,
    // while at 9 it would need one byte more. Orientations 9 and 0 are the cases where reading and
    // setting differ, since the entry is well formed and can be overwritten though its value is
    // not usable.
    const std::vector<DirectoryCase> cases = {
        {"an entry that fits", TiffWithDirectoryAt(8, 1, 22), 6, true},
        {"the count in the last two bytes", TiffWithDirectoryAt(20, 1, 22), std::nullopt, false},
        {"the count's first byte the last byte", TiffWithDirectoryAt(21, 1, 22), std::nullopt, false},
        {"the directory just past the end", TiffWithDirectoryAt(22, 1, 22), std::nullopt, false},
        {"the directory far past the end", TiffWithDirectoryAt(0xFFFFFFF0u, 1, 22), std::nullopt, false},
        {"an entry one byte short", TiffWithDirectoryAt(9, 1, 22), std::nullopt, false},
        {"more entries than the block holds", TiffWithDirectoryAt(10, 0xFFFF, 10 + 2 + 12 - 1), std::nullopt, false},
        {"no entries", TiffWithDirectoryAt(8, 0, 22), std::nullopt, false},
        {"the orientation as a long", wrongType, std::nullopt, false},
        {"two orientation values", twoValues, std::nullopt, false},
        {"orientation 9", TiffWithOrientation(9), std::nullopt, true},
        {"orientation 0", TiffWithOrientation(0), std::nullopt, true},
    };
    for (const DirectoryCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Read from an EXIF block of a file, where the block is exactly its bytes.
        const Bytes file = Joined({kStartOfImage, Segment(0xE1, ExifData(test.tiff)), kScan});
        const ImageMetadata metadata = GuardedRead(file);
        // The block is carried over unchanged even when its directory is broken. The orientation
        // is judged later, from the copy in the metadata.
        ASSERT_EQ(metadata.exif, test.tiff);
        EXPECT_EQ(filter_host::ExifOrientation(metadata.exif), test.orientation);
        // Setting the orientation works on the block in place, so it gets a copy and the metadata
        // stays as read.
        Bytes turned = metadata.exif;
        EXPECT_EQ(filter_host::SetExifOrientation(turned, 1), test.settable);
    }
}

// What an encoder might write: its own JFIF header, a comment and EXIF of
// its own, tables, a frame, an Adobe marker, and the scan.
Bytes EncoderOutput() {
    // The values differ from those of the photo below: orientation 3 against 6, and the comment
    // "encoder". Anything of the encoder's that survived would be recognised. Its density is the
    // 1:1 ratio, which reads as no resolution.
    return Joined({kStartOfImage, Segment(0xE0, JfifData(0, 1, 1)), Segment(0xFE, Text("encoder")),
                   Segment(0xE1, ExifData(TiffWithOrientation(3))), kTable,
                   Segment(0xEE, Joined({Text("Adobe"), {0, 100, 0, 0, 0, 0, 1}})),
                   Segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}), kScan});
}

ImageMetadata PhotoMetadata() {
    ImageMetadata metadata;
    metadata.exif = TiffWithOrientation(6);
    // At 65519 bytes a piece this makes three full pieces and one of 3443 bytes. The values repeat
    // every 256 bytes and 65519 is not a multiple of that, so pieces in the wrong order would not
    // compare equal.
    metadata.iccProfile.resize(200000);
    std::iota(metadata.iccProfile.begin(), metadata.iccProfile.end(), std::uint8_t{1});
    metadata.resolution = ImageMetadata::Resolution{11811, 11811, true};
    // The title stands between the two comments to show that it is left out without disturbing
    // their order.
    metadata.texts = {{"Comment", "first", false}, {"Title", "not a comment", false}, {"Comment", "second", false}};
    return metadata;
}

// Lists the segments ahead of the scan. The start of image and the scan's own marker do not appear
// in the result.
std::vector<std::uint8_t> MarkersOf(const Bytes& file) {
    std::vector<std::uint8_t> markers;
    for (const JpegSegment& segment : filter_host::WalkJpegHeader(file.data(), file.size()).segments) {
        markers.push_back(segment.marker);
    }
    return markers;
}

TEST(JpegMarkers, WrittenMetadataReplacesTheEncodersAndLeavesTheRestAsItWas) {
    const Bytes encoded = EncoderOutput();
    const ImageMetadata photo = PhotoMetadata();
    const Bytes written = filter_host::WithJpegMetadata(encoded, photo);

    // JFIF first, EXIF, the profile in four pieces (200000 bytes, 65519 a
    // piece), the two comments, then the encoder's other segments.
    EXPECT_EQ(MarkersOf(written), (std::vector<std::uint8_t>{0xE0, 0xE1, 0xE2, 0xE2, 0xE2, 0xE2, 0xFE, 0xFE, 0xDB,
                                                             0xEE, 0xC0}));
    const JpegHeader before = filter_host::WalkJpegHeader(encoded.data(), encoded.size());
    const JpegHeader after = filter_host::WalkJpegHeader(written.data(), written.size());
    ASSERT_TRUE(before.scanStart && after.scanStart);
    // With both ends given, std::equal also compares the lengths, so bytes missing from or added
    // after the scan would fail too.
    EXPECT_TRUE(std::equal(encoded.begin() + static_cast<std::ptrdiff_t>(*before.scanStart), encoded.end(),
                           written.begin() + static_cast<std::ptrdiff_t>(*after.scanStart), written.end()))
        << "the scans are copied as they are";
    const JpegSegment& jfif = after.segments.front();
    // The version bytes are 1, 1 where the encoder's header had 1, 2, so this header was written
    // anew and not patched. The density goes back from 11811 per metre to 299.9994 per inch, which
    // rounds to 300, or 0x012C.
    EXPECT_EQ(Bytes(written.begin() + static_cast<std::ptrdiff_t>(jfif.dataOffset),
                    written.begin() + static_cast<std::ptrdiff_t>(jfif.dataOffset + jfif.dataLength)),
              (Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}))
        << "version 1.01, 300 dots per inch";

    const ImageMetadata read = filter_host::ReadJpegMetadata(written.data(), written.size());
    EXPECT_EQ(read.exif, photo.exif);
    EXPECT_EQ(read.iccProfile, photo.iccProfile);
    ASSERT_TRUE(read.resolution);
    EXPECT_EQ(read.resolution->x, 11811u);
    ASSERT_EQ(read.texts.size(), 2u);
    EXPECT_EQ(read.texts[0].text, "first");
    EXPECT_EQ(read.texts[1].text, "second");

    EXPECT_EQ(filter_host::WithJpegMetadata(written, photo), written) << "written twice, nothing doubles";
    // Empty metadata removes EXIF, profile and comments but keeps a JFIF header. Reading the
    // result must still give nothing, so the density in that header has to be one the reader takes
    // as no resolution.
    const Bytes stripped = filter_host::WithJpegMetadata(written, {});
    EXPECT_EQ(MarkersOf(stripped), (std::vector<std::uint8_t>{0xE0, 0xDB, 0xEE, 0xC0}));
    EXPECT_TRUE(filter_host::ReadJpegMetadata(stripped.data(), stripped.size()).Empty());
}

struct SizeCase {
    const char* name;
    ImageMetadata metadata;
    // How many 0xE2 segments are expected. Zero stands both for no profile and for one left out,
    // and the test then expects an empty profile back.
    std::size_t profilePieces;
    bool exifKept;
    std::size_t comments;
    // What the warning names, if anything.
    const char* leftOut;
};

TEST(JpegMarkers, WhatAMarkerCannotHoldIsLeftOutAndTheRestWritten) {
    // Each helper fills one kind of metadata, so a size limit is tested by itself and the warning
    // can name just one thing.
    const auto withProfile = [](std::size_t bytes) {
        ImageMetadata metadata;
        metadata.iccProfile.assign(bytes, 0x5A);
        return metadata;
    };
    const auto withExif = [](std::size_t bytes) {
        ImageMetadata metadata;
        metadata.exif = TiffWithOrientation(6);
        // The zeros go after a valid TIFF block, so the sizes asked for have to be at least its 26
        // bytes or the directory would be cut.
        metadata.exif.resize(bytes, 0);
        return metadata;
    };
    const auto withComment = [](std::size_t bytes) {
        ImageMetadata metadata;
        // The short second comment shows that a comment too long for its marker is left out alone
        // and does not take the others with it.
        metadata.texts = {{"Comment", std::string(bytes, 'c'), false}, {"Comment", "short", false}};
        return metadata;
    };
    // A segment's length is at most 65535 and counts its own two bytes, which leaves 65533 for
    // data. Less the 14 bytes in front of each piece, that is 65519 bytes of profile.
    const std::size_t piece = 65533 - 14;
    // Each limit is tried at its last fitting size and at one byte more. Sequence number and count
    // are single bytes, so 255 pieces are the most, or 16707345 bytes. One byte beyond that leaves
    // out the whole profile, as a part of it would be of no use.
    const std::vector<SizeCase> cases = {
        {"a profile of one full piece", withProfile(piece), 1, false, 0, nullptr},
        {"a profile one byte into a second piece", withProfile(piece + 1), 2, false, 0, nullptr},
        {"a profile of 255 full pieces", withProfile(255 * piece), 255, false, 0, nullptr},
        {"a profile too large for 255 pieces", withProfile(255 * piece + 1), 0, false, 0,
         "an ICC profile too large for 255 JPEG markers"},
        {"EXIF filling its marker", withExif(65533 - 6), 0, true, 0, nullptr},
        {"EXIF a byte too large", withExif(65533 - 6 + 1), 0, false, 0, "EXIF data too large for a JPEG marker"},
        {"a comment filling its marker", withComment(65533), 0, false, 2, nullptr},
        {"a comment a byte too large", withComment(65534), 0, false, 1, "text other than comments of up to 64 KiB"},
    };
    for (const SizeCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes written = filter_host::WithJpegMetadata(EncoderOutput(), test.metadata);
        EXPECT_TRUE(filter_host::WalkJpegHeader(written.data(), written.size()).scanStart)
            << "every length written is true";
        const std::vector<std::uint8_t> markers = MarkersOf(written);
        EXPECT_EQ(static_cast<std::size_t>(std::count(markers.begin(), markers.end(), 0xE2)), test.profilePieces);
        // The encoder's file has EXIF of its own, so zero here also means that it was removed,
        // even when the metadata's EXIF was too large to take its place.
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), test.exifKept ? 1 : 0);
        EXPECT_EQ(static_cast<std::size_t>(std::count(markers.begin(), markers.end(), 0xFE)), test.comments);
        const ImageMetadata read = filter_host::ReadJpegMetadata(written.data(), written.size());
        EXPECT_EQ(read.iccProfile, test.profilePieces > 0 ? test.metadata.iccProfile : Bytes{});
        EXPECT_EQ(read.exif, test.exifKept ? test.metadata.exif : Bytes{});
        // The warning is worked out from the metadata and the format without looking at the
        // written file. Testing both on the same cases keeps its limits in step with what the
        // writer really leaves out.
        const std::string warning = filter_host::MetadataLeftOut(test.metadata, filter_host::ImageFormat::Jpeg);
        if (test.leftOut == nullptr) {
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_EQ(warning, std::string("JPEG cannot hold ") + test.leftOut + " of the input; left out");
        }
    }
}

TEST(JpegMarkers, ARatioIsWrittenWithinSixteenBits) {
    ImageMetadata metadata;
    // Neither number fits the 16-bit density fields, so they have to be scaled down together.
    // Cutting each to 65535 would turn 2:1 into 1:1.
    metadata.resolution = ImageMetadata::Resolution{200000, 100000, false};
    const Bytes written = filter_host::WithJpegMetadata(EncoderOutput(), metadata);
    const ImageMetadata read = filter_host::ReadJpegMetadata(written.data(), written.size());
    ASSERT_TRUE(read.resolution);
    EXPECT_FALSE(read.resolution->perMetre);
    EXPECT_LE(read.resolution->x, 65535u);
    // The ratio must survive exactly, whichever pair of numbers the writer settles on, so the test
    // does not fix the values themselves.
    EXPECT_EQ(read.resolution->x, 2 * read.resolution->y);
}

TEST(JpegMarkers, AnEncoderOutputWithoutAWalkableHeaderIsAnError) {
    // In order: no bytes, no start of image, a header that ends without a scan, and a length of 64
    // with a single data byte behind it. Without a scan start there is no place from which to copy
    // the image data, so an exception is expected and not the input handed back.
    const std::vector<Bytes> broken = {
        {},
        kScan,
        Joined({kStartOfImage, Segment(0xFE, Text("no scan")), kEndOfImage}),
        Joined({kStartOfImage, {0xFF, 0xFE, 0x00, 0x40, 'x'}}),
    };
    for (const Bytes& file : broken) {
        EXPECT_THROW(filter_host::WithJpegMetadata(file, PhotoMetadata()), filter_host::ImageError);
    }
}

}  // namespace
