// The PNG reader held to libpng: every colour type, bit depth and interlace
// method at sizes that leave partial bytes, partial Adam7 blocks and empty
// passes reads to libpng's pixels, on one thread and on many; the fast
// unfiltering equals the plain one; each inflater gives the same bytes; damaged files are refused, and
// where libpng's verdict differs the table says so and why.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "libpng_codec.h"
#include "png_codec.h"
#include "png_inflate.h"
#include "png_unfilter.h"
#include "worker_pool.h"

namespace {

using filter_host::ImageError;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

// A colour type paired with a bit depth, the two values that fix how a PNG packs its samples.
// Colour types are libpng's own constants, so they go into a fixture unchanged.
struct Form {
    int colorType;
    int bitDepth;
};

// The fifteen pairs the PNG format allows. Depths below 8 exist only for gray and palette, and a
// palette index never takes 16 bits, so a pair added here must be one that libpng will write.
const Form kForms[] = {{PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
                       {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_RGB, 8},
                       {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_PALETTE, 1},    {PNG_COLOR_TYPE_PALETTE, 2},
                       {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},    {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                       {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_RGB_ALPHA, 16}};

// Samples stored for each pixel, not channels of the decoded picture: a palette pixel is a single
// index and so falls to the default with gray, although it decodes to three colours.
int ChannelsOf(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// Samples that are smooth in places and noisy in others, so that libpng's
// writer picks every filter somewhere.
test_support::PngFixture FixtureOf(Form form, std::int32_t width, std::int32_t height, bool interlaced,
                                   std::uint32_t seed) {
    // The fixture follows from the arguments alone: mt19937 gives the same sequence for a seed
    // everywhere, so a failing case can be repeated. Adding or moving a draw from `random` changes
    // the samples and palette bytes drawn after it.
    test_support::PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = form.colorType;
    fixture.bitDepth = form.bitDepth;
    fixture.interlaced = interlaced;
    std::mt19937 random(seed);
    // `top` is the largest sample of the depth and also serves as a bit mask. `entries` leaves the
    // palette about a quarter short of full, so that its size is not simply two to the depth:
    // depth 2 gives top 3 and 3 entries, depth 8 gives 255 and 192, and depth 1 gives a single
    // entry.
    const std::uint32_t top = (1u << form.bitDepth) - 1;
    const std::uint32_t entries = std::max<std::uint32_t>(1, (top + 1) * 3 / 4);
    const int channels = ChannelsOf(form.colorType);
    for (std::int32_t y = 0; y < height; ++y) {
        std::vector<std::uint32_t> row;
        for (std::int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Noise falls in 8 x 8 blocks along every third diagonal of blocks: block (0, 0)
                // is noisy, (1, 0) and (2, 0) are smooth, and (3, 0) is noisy again.
                const bool noisy = (x / 8 + y / 8) % 3 == 0;
                // A ramp that rises to the right and downwards. The largest x + y + c is width +
                // height + channels - 3, which is below the divisor, so the result stays under
                // `top` and needs no mask.
                const std::uint64_t smooth = (static_cast<std::uint64_t>(top) * static_cast<std::uint64_t>(x + y + c)) /
                                             static_cast<std::uint64_t>(width + height + channels);
                row.push_back(noisy ? static_cast<std::uint32_t>(random()) & top : static_cast<std::uint32_t>(smooth));
            }
        }
        if (form.colorType == PNG_COLOR_TYPE_PALETTE) {
            // libpng writes no index past the palette.
            for (std::uint32_t& index : row) {
                // Folds the index back into the palette. At depth 2 there are 3 entries, so an
                // index of 3 becomes 0.
                index %= entries;
            }
        }
        fixture.rows.push_back(row);
    }
    if (form.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (std::uint32_t i = 0; i < 3 * entries; ++i) {
            fixture.paletteRgb.push_back(static_cast<std::uint8_t>(random()));
        }
        // Only the first half of the palette gets alpha values, and a PNG treats the entries after
        // them as opaque, so one picture has both sorts. With the single entry of depth 1 the
        // count is 0 and no alpha is given.
        for (std::uint32_t i = 0; i < entries / 2; ++i) {
            fixture.paletteAlpha.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    return fixture;
}

// A failed ASSERT leaves only this function and the calling test goes on. The sizes must be
// settled first, because the loop takes its row count and row length from `ours` and reads
// `theirs` by them.
void ExpectSamePicture(const RgbImage& ours, const RgbImage& theirs) {
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    EXPECT_EQ(ours.grayscale, theirs.grayscale);
    for (std::int32_t y = 0; y < ours.height; ++y) {
        const std::uint8_t* a = ours.TopDownRow(y);
        const std::uint8_t* b = theirs.TopDownRow(y);
        const std::size_t bytes = 3 * static_cast<std::size_t>(ours.width);
        if (!std::equal(a, a + bytes, b)) {
            // The offset counts bytes of three-byte pixels, so offset 7 is reported as pixel 2,
            // channel 1. Only the first differing row is reported, which keeps one wrong filter
            // from filling the log with the rows that depend on it.
            const std::size_t at = static_cast<std::size_t>(std::mismatch(a, a + bytes, b).first - a);
            ADD_FAILURE() << "row " << y << " differs first at pixel " << at / 3 << " channel " << at % 3 << ": "
                          << int{a[at]} << " against libpng's " << int{b[at]};
            return;
        }
    }
}

TEST(PngReader, EveryFormReadsToLibpngsPixels) {
    filter_host::WorkerPool pool(3);
    // The narrow sizes leave Adam7 passes without pixels: 1 x 1 fills only the first pass, 1 x 9
    // has nothing in passes 2, 4 and 6, and 9 x 1 nothing in 3, 5 and 7. A width of 33 at one bit
    // a pixel makes five bytes, the last with a single bit in use.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {7, 5}, {33, 17}, {130, 67}};
    std::uint32_t seed = 1;
    for (const Form form : kForms) {
        for (const auto& size : sizes) {
            for (const bool interlaced : {false, true}) {
                SCOPED_TRACE("colour type " + std::to_string(form.colorType) + ", depth " +
                             std::to_string(form.bitDepth) + ", " + std::to_string(size.first) + " x " +
                             std::to_string(size.second) + (interlaced ? ", Adam7" : ""));
                // The seed moves on with each fixture, so no two cases share their noise, and
                // inserting a form or a size changes the pictures of the cases after it.
                const Bytes file = test_support::EncodePngFixture(FixtureOf(form, size.first, size.second, interlaced, ++seed));
                ASSERT_FALSE(file.empty());
                // One decoding by libpng serves as the reference for both reads below, first
                // without a pool and then with one, so the two reads are also held to each other.
                const RgbImage theirs = test_support::ReadPngWithLibpng(file.data(), file.size());
                ExpectSamePicture(filter_host::ReadPng(file.data(), file.size()), theirs);
                ExpectSamePicture(filter_host::ReadPng(file.data(), file.size(), {}, &pool), theirs);
            }
        }
    }
}

TEST(PngReader, EverySixteenBitValueIsRoundedAsLibpngRoundsIt) {
    for (const bool interlaced : {false, true}) {
        test_support::PngFixture fixture;
        fixture.width = 256;
        fixture.height = 256;
        fixture.colorType = PNG_COLOR_TYPE_GRAY;
        fixture.bitDepth = 16;
        fixture.interlaced = interlaced;
        for (std::uint32_t y = 0; y < 256; ++y) {
            std::vector<std::uint32_t> row;
            for (std::uint32_t x = 0; x < 256; ++x) {
                // The row gives the high byte and the column the low byte, so the 256 x 256 pixels
                // hold each 16-bit value exactly once.
                row.push_back(y << 8 | x);
            }
            fixture.rows.push_back(row);
        }
        const Bytes file = test_support::EncodePngFixture(fixture);
        const RgbImage ours = filter_host::ReadPng(file.data(), file.size());
        ExpectSamePicture(ours, test_support::ReadPngWithLibpng(file.data(), file.size()));
        // And by the formula itself: the nearest of 255 levels.
        for (std::uint32_t value = 0; value < 65536; value += 257 * 3 + 1) {
            const std::uint8_t got = ours.TopDownRow(static_cast<std::int32_t>(value >> 8))[3 * (value & 0xFF)];
            // Adding half the divisor before the truncating division rounds to the nearest level:
            // 772 gives (196860 + 32767) / 65535 = 3. The largest product, 65535 * 255, still fits
            // in 32 bits.
            EXPECT_EQ(got, (value * 255 + 32767) / 65535) << value;
        }
    }
}

// Wide enough that the filters are undone in bands of columns, as many as
// the thread counts give (one, two and four).
TEST(PngReader, LargePicturesOfManyChunksReadAlikeOnAnyNumberOfThreads) {
    filter_host::WorkerPool pool(5);
    // The three forms have units of 3, 8 and 1 bytes for the filters. At two bits a sample, the
    // 1733 pixels of a full row take 434 bytes, with one sample alone in the last.
    for (const Form form : {Form{PNG_COLOR_TYPE_RGB, 8}, Form{PNG_COLOR_TYPE_RGB_ALPHA, 16}, Form{PNG_COLOR_TYPE_GRAY, 2}}) {
        for (const bool interlaced : {false, true}) {
            SCOPED_TRACE("colour type " + std::to_string(form.colorType) + ", depth " + std::to_string(form.bitDepth));
            const Bytes file = test_support::EncodePngFixture(FixtureOf(form, 1733, 301, interlaced, 7));
            const RgbImage theirs = test_support::ReadPngWithLibpng(file.data(), file.size());
            for (const unsigned threads : {2u, 5u, 9u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                // Each count gets a pool of its own, which lives for this one read.
                filter_host::WorkerPool threadsOfTheRead(threads);
                ExpectSamePicture(filter_host::ReadPng(file.data(), file.size(), {}, &threadsOfTheRead), theirs);
            }
        }
    }
    // Our own writer's files use every filter and many IDAT chunks.
    RgbImage picture = test_support::RandomPicture(2000, 400, 5);
    for (std::int32_t y = 0; y < picture.height; y += 2) {
        // Every second row, counted from the bottom, gets a flat left half whose value is the row
        // number cut to a byte, so row 256 holds 0 again. The right half and the rows between keep
        // what RandomPicture gave them.
        std::fill(picture.BottomUpRow(y), picture.BottomUpRow(y) + 3 * 1000, static_cast<std::uint8_t>(y));
    }
    filter_host::PngWriteOptions options;
    options.workers = &pool;
    const Bytes file = filter_host::EncodePng(picture, options);
    // PNG is lossless, so the picture that was written is itself the reference and libpng is not
    // needed here.
    ExpectSamePicture(filter_host::ReadPng(file.data(), file.size(), {}, &pool), picture);
    ExpectSamePicture(filter_host::ReadPng(file.data(), file.size()), picture);
}

// Random filtered rows: every filter type, every unit size, row lengths
// shorter than a pixel and around it, undone in one go and in blocks that
// continue from the row before, and in bands of columns, held to the plain form.
TEST(PngUnfilter, TheFastFormEqualsThePlainOneInOneGoAndInBlocks) {
    std::mt19937 random(11);
    for (const std::size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
        for (const std::size_t rowBytes : {std::size_t{1}, bpp, bpp + 1, 97 * bpp, 1000 * bpp + 3}) {
            for (const std::size_t rowCount : {1u, 2u, 131u}) {
                // Each row is one filter byte followed by `rowBytes` of data, so row r starts at r
                // * (1 + rowBytes). The same stride is used wherever these buffers are indexed.
                Bytes rows(rowCount * (1 + rowBytes));
                for (std::uint8_t& byte : rows) {
                    byte = static_cast<std::uint8_t>(random());
                }
                for (std::size_t r = 0; r < rowCount; ++r) {
                    // The random fill also hit the filter bytes, which must be brought back to 0
                    // to 4: a higher number makes the unfiltering throw.
                    rows[r * (1 + rowBytes)] = static_cast<std::uint8_t>(random() % 5);
                }
                // Unfiltering works in place, so each way of doing it starts from its own copy of
                // the filtered rows. The comparisons below cover whole buffers, filter bytes
                // included, so the ways must agree on what they leave there too.
                Bytes plain = rows;
                filter_host::UnfilterPngRowsPlainly(plain.data(), rowCount, rowBytes, bpp);
                Bytes whole = rows;
                filter_host::UnfilterPngRows(whole.data(), rowCount, rowBytes, bpp);
                Bytes blocks = rows;
                // With 131 rows this makes eighteen blocks of 7 and a last one of 5. The final
                // argument is true from the second block on: the row just before the block is then
                // already unfiltered in the same buffer, and Up, Average and Paeth need it. For
                // the first block there is no such row to read.
                for (std::size_t first = 0; first < rowCount; first += 7) {
                    filter_host::UnfilterPngRows(blocks.data() + first * (1 + rowBytes), std::min<std::size_t>(7, rowCount - first),
                                                 rowBytes, bpp, first > 0);
                }
                // Bands of columns as threads take them: band by band within
                // a block, each band after the one to its left; some bands
                // narrower than a pixel, or empty, or cut inside one.
                Bytes bands = rows;
                // Clamping and sorting turn the list into borders that run from 0 to `rowBytes`,
                // so the bands together cover the row once. With 4-byte pixels and 4-byte rows the
                // borders are 0, 1, 1, 2, 4, 4, 4: bands of one, one and two bytes and three empty
                // ones.
                std::vector<std::size_t> cuts = {0, 1, bpp, 2 * bpp + 1, rowBytes / 3, rowBytes / 2, rowBytes};
                for (std::size_t& cut : cuts) {
                    cut = std::min(cut, rowBytes);
                }
                std::sort(cuts.begin(), cuts.end());
                // The order of the loops matters. Sub, Average and Paeth take the finished byte
                // one pixel to the left, so bands go from left to right, and a block must have all
                // its bands done before the next block reads its last row as the row above.
                for (std::size_t first = 0; first < rowCount; first += 7) {
                    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
                        filter_host::UnfilterPngRowSpans(bands.data() + first * (1 + rowBytes),
                                                         std::min<std::size_t>(7, rowCount - first), rowBytes, bpp,
                                                         first > 0, cuts[c], cuts[c + 1]);
                    }
                }
                SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(rowBytes) + " bytes a row, " +
                             std::to_string(rowCount) + " rows");
                ASSERT_EQ(whole, plain);
                ASSERT_EQ(blocks, plain);
                ASSERT_EQ(bands, plain);
            }
        }
    }
}

// The plain form by the format's definitions, on a tiny fixture of each filter.
TEST(PngUnfilter, EachFilterUndoesAsDefined) {
    // Two rows of two 1-byte pixels; the second row's filter varies.
    struct Case {
        std::uint8_t filter;
        std::uint8_t expected[2];
    };
    // In Average the first pixel has nothing to its left, so it adds (0 + 100) / 2 = 50 and
    // becomes 60, which is then the left neighbour of the second. In Paeth the second pixel has
    // left 110, up 200 and upper left 100; the estimate is 110 + 200 - 100 = 210, and up is only
    // 10 away from it.
    const Case cases[] = {
        {0, {10, 20}},                                   // None: as stored
        {1, {10, 30}},                                   // Sub: 20 + 10
        {2, {10 + 100, 20 + 200}},                       // Up
        {3, {10 + 50, static_cast<std::uint8_t>(20 + (60 + 200) / 2)}},  // Average of left and up
        {4, {10 + 100, static_cast<std::uint8_t>(20 + 200)}},            // Paeth: up is nearest at both
    };
    for (const Case& entry : cases) {
        // The first row has filter 0 and stays 100, 200, so it is a known row above. The second
        // row's filter byte is at index 3 and its pixels are at 4 and 5.
        Bytes rows = {0, 100, 200, entry.filter, 10, 20};
        filter_host::UnfilterPngRowsPlainly(rows.data(), 2, 2, 1);
        EXPECT_EQ(rows[4], entry.expected[0]) << int{entry.filter};
        EXPECT_EQ(rows[5], entry.expected[1]) << int{entry.filter};
    }
    // Five is the first number past the defined filters, and the plain and the fast form must both
    // refuse it with ImageError.
    Bytes bad = {5, 1, 2};
    EXPECT_THROW(filter_host::UnfilterPngRowsPlainly(bad.data(), 1, 2, 1), ImageError);
    EXPECT_THROW(filter_host::UnfilterPngRows(bad.data(), 1, 2, 1), ImageError);
}

Bytes Compressed(const Bytes& data, int level = 6) {
    // `size` goes in as the room available, which compressBound makes enough for the worst case,
    // and comes back as the length written, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
    out.resize(size);
    return out;
}

// `stream` with its zlib header saying that a preset dictionary (here of
// Adler-32 1) comes first, which a PNG's image data may never use.
Bytes WithPresetDictionaryFlag(const Bytes& stream) {
    constexpr std::uint8_t kPresetDictionary = 0x20;
    Bytes flagged = stream;
    const unsigned levelBits = stream[1] & 0xC0u;
    const unsigned withoutCheck = (unsigned{stream[0]} << 8) | levelBits | kPresetDictionary;
    // The low five bits make the two header bytes, read as one big-endian number, a multiple of
    // 31. For a header of 78 9C the number without them is 0x78A0, which leaves 4, so 27 is added
    // and the byte becomes 0xBB. The outer remainder turns 31 into 0 when nothing is missing.
    flagged[1] = static_cast<std::uint8_t>(levelBits | kPresetDictionary | ((31 - withoutCheck % 31) % 31));
    const Bytes dictionaryId = {0, 0, 0, 1};
    // The dictionary's identifier stands between the two header bytes and the deflate data, most
    // significant byte first.
    flagged.insert(flagged.begin() + 2, dictionaryId.begin(), dictionaryId.end());
    return flagged;
}

// `stream` cut into pieces of `size` bytes, as IDAT chunks would cut it.
std::vector<filter_host::PngDataPiece> PiecesOf(const Bytes& stream, std::size_t size) {
    std::vector<filter_host::PngDataPiece> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size) {
        pieces.push_back({stream.data() + at, std::min(size, stream.size() - at)});
    }
    return pieces;
}

// Like Compressed, but deflateInit2 also lets the strategy be chosen, which decides the kind of
// block written. A window of 15 bits with zlib's own header is what a PNG expects.
Bytes CompressedWith(const Bytes& data, int level, int strategy) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // The bound is asked of the initialised stream, so it fits the chosen settings, and the single
    // deflate call with Z_FINISH can then complete. That is why Z_STREAM_END is expected at once.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What the inflater says of `stream`, inflated to `outSize` bytes; empty
// when it inflates to `expected`. The caller's checksum, where the caller
// keeps it, is zlib's.
std::string Verdict(const Bytes& stream, std::size_t pieceSize, filter_host::PngInflater inflater,
                    filter_host::PngChecksum checksum, std::size_t outSize, const Bytes& expected) {
    Bytes out(outSize);
    const std::vector<filter_host::PngDataPiece> pieces = PiecesOf(stream, pieceSize);
    try {
        // The order is construction, one Read of the whole picture, then Finish. The checksum
        // handed to Finish can only be computed once Read has filled `out`; 1 is the value an
        // Adler-32 starts from. An ImageError from any of the three steps becomes the verdict.
        filter_host::PngImageDataStream inflating(pieces, outSize, inflater, checksum);
        inflating.Read(out.data(), out.size());
        inflating.Finish(static_cast<std::uint32_t>(adler32_z(1, out.data(), out.size())));
    } catch (const ImageError& error) {
        return error.what();
    }
    return out == expected ? "" : "other bytes";
}

// The checksum follows the deflate data on the byte after its last bit,
// which the inflater may already have read ahead: it must be found there
// after every kind of last block, wherever the pieces cut the stream,
// whoever keeps the checksum.
TEST(PngInflate, TheChecksumIsFoundAfterEveryKindOfLastBlockWhereverThePiecesCut) {
    std::mt19937 random(5);
    const struct {
        // Level 0 writes stored blocks, Z_FIXED the fixed codes, and Z_HUFFMAN_ONLY codes without
        // matches, so the last block ends in different ways and at different bit positions.
        int level;
        int strategy;
    } codings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_FILTERED}, {9, Z_DEFAULT_STRATEGY},
                   {6, Z_FIXED}, {6, Z_HUFFMAN_ONLY}};
    // The largest size exceeds the 65535 bytes one stored block can hold, so level 0 needs more
    // than one block there, and it also exceeds the 32 KiB window.
    for (const std::size_t rawSize : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{70000}}) {
        Bytes raw(rawSize);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<std::uint8_t>(i % 5 == 0 ? random() : i / 37);
        }
        for (const auto& coding : codings) {
            const Bytes sound = CompressedWith(raw, coding.level, coding.strategy);
            // Two header bytes, at least one of deflate data and four of checksum: the variants
            // below change or drop bytes at the end and rely on those being the checksum.
            ASSERT_GE(sound.size(), std::size_t{7});
            Bytes badChecksum = sound;
            // Flips one bit in the last byte of the Adler-32, so the deflate data still inflates
            // fully and only the comparison of checksums can refuse it.
            badChecksum.back() ^= 0x10;
            Bytes trailing = sound;
            trailing.push_back(0);
            const struct {
                const char* name;
                Bytes stream;
                // A part of the expected error text, or empty when the stream must inflate to
                // `raw`.
                const char* message;
            } variants[] = {
                {"sound", sound, ""},
                {"wrong checksum", badChecksum, "damaged"},
                {"a byte after the checksum", trailing, "more than the picture"},
                {"the checksum cut short", Bytes(sound.begin(), sound.end() - 1), "ends before"},
            };
            for (const auto& variant : variants) {
                // Pieces of one byte put a cut between any two bytes, so also within the header
                // and the checksum. The last size keeps the sound stream in one piece, while the
                // variant with a byte added then has that byte in a piece of its own.
                for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{997}, sound.size()}) {
                    for (const filter_host::PngInflater inflater : filter_host::AvailablePngInflaters()) {
                        for (const filter_host::PngChecksum checksum :
                             {filter_host::PngChecksum::ByStream, filter_host::PngChecksum::ByCaller}) {
                            SCOPED_TRACE(std::string(variant.name) + ", " + std::to_string(rawSize) + " bytes at level " +
                                         std::to_string(coding.level) + " strategy " + std::to_string(coding.strategy) +
                                         ", pieces of " + std::to_string(pieceSize) + ", inflater " +
                                         std::to_string(static_cast<int>(inflater)) + ", checksum by " +
                                         (checksum == filter_host::PngChecksum::ByStream ? "stream" : "caller"));
                            const std::string verdict =
                                Verdict(variant.stream, pieceSize, inflater, checksum, raw.size(), raw);
                            if (*variant.message == '\0') {
                                EXPECT_EQ(verdict, "");
                            } else {
                                EXPECT_NE(verdict.find(variant.message), std::string::npos) << verdict;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A stream whose header is not a PNG's: each inflater refuses it alike.
TEST(PngInflate, EachInflaterRefusesAHeaderThatIsNotAPngs) {
    const Bytes raw(300, 7);
    const Bytes sound = Compressed(raw);
    // Replaces the two header bytes and works out the check bits anew, so that only the intended
    // field is wrong. For 0x79 and 0x9C the number without check bits leaves 11 modulo 31, so 20
    // is added and the second byte becomes 0x94. The check bits passed in `flags` are dropped.
    const auto withHeader = [&sound](std::uint8_t method, std::uint8_t flags) {
        Bytes stream = sound;
        stream[0] = method;
        const unsigned withoutCheck = (unsigned{method} << 8) | (flags & 0xE0u);
        stream[1] = static_cast<std::uint8_t>((flags & 0xE0u) | ((31 - withoutCheck % 31) % 31));
        return stream;
    };
    Bytes badCheck = sound;
    // Changing the lowest check bit moves the header number by one, so it is no longer a multiple
    // of 31, while method, window and flags stay as they were.
    badCheck[1] ^= 1;
    const struct {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"not deflate", withHeader(0x79, 0x9C)},
        {"a window beyond 32 KiB", withHeader(0x88, 0x9C)},
        {"check bits wrong", badCheck},
        {"a preset dictionary", WithPresetDictionaryFlag(sound)},
        {"the preset dictionary flag alone", withHeader(0x78, 0x9C | 0x20)},
    };
    for (const auto& entry : cases) {
        for (const filter_host::PngInflater inflater : filter_host::AvailablePngInflaters()) {
            SCOPED_TRACE(std::string(entry.name) + ", inflater " + std::to_string(static_cast<int>(inflater)));
            const std::string verdict =
                Verdict(entry.stream, 997, inflater, filter_host::PngChecksum::ByStream, raw.size(), raw);
            EXPECT_NE(verdict.find("damaged"), std::string::npos) << verdict;
        }
    }
}

TEST(PngInflate, EachInflaterGivesTheSameBytesAndRefusesTheSameDamage) {
    Bytes raw(100000);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(i % 7 == 0 ? random() : i / 100);
    }
    const Bytes stream = Compressed(raw);
    struct Damage {
        const char* name;
        Bytes stream;
        // The size asked of the inflater, kept apart from the stream so that a sound stream can be
        // read into a picture one byte too small or too large.
        std::size_t outSize;
        const char* message;  // empty: inflates
    };
    Bytes badAdler = stream;
    badAdler[stream.size() - 1] ^= 1;
    Bytes badData = stream;
    // Changes four bits of a byte in the middle, far from header and checksum, so the fault is met
    // while inflating or, if the codes still decode, by the checksum.
    badData[stream.size() / 2] ^= 0x55;
    Bytes trailing = stream;
    trailing.push_back(0);
    const Damage cases[] = {
        {"a preset dictionary asked for", WithPresetDictionaryFlag(stream), raw.size(), "damaged"},
        {"whole", stream, raw.size(), ""},
        {"cut short", Bytes(stream.begin(), stream.end() - 9), raw.size(), "ends before"},
        {"no checksum", Bytes(stream.begin(), stream.end() - 4), raw.size(), "ends before"},
        {"wrong checksum", badAdler, raw.size(), "damaged"},
        {"damaged", badData, raw.size(), ""},  // the message depends on where the damage falls
        {"more data than the picture", stream, raw.size() - 1, "more than the picture"},
        {"less data than the picture", stream, raw.size() + 1, "ends before"},
        {"bytes after the stream", trailing, raw.size(), "more than the picture"},
        {"empty", Bytes{}, raw.size(), "ends before"},
    };
    for (const Damage& entry : cases) {
        for (const filter_host::PngInflater inflater : filter_host::AvailablePngInflaters()) {
            SCOPED_TRACE(std::string(entry.name) + ", inflater " + std::to_string(static_cast<int>(inflater)));
            Bytes out(entry.outSize);
            std::string problem;
            try {
                // The whole job in one call, where Verdict goes through the stream object step by
                // step. The temporary pieces last until the call returns, and they point into the
                // case's own stream.
                filter_host::InflatePngImageData(PiecesOf(entry.stream, 997), out.data(), out.size(), inflater);
            } catch (const ImageError& error) {
                problem = error.what();
            }
            SCOPED_TRACE(problem);
            // This case is told by its name and must be tested first: its message is empty, which
            // in the next branch would mean that it has to inflate. Only some refusal is asked of
            // it, whatever the wording.
            if (std::string(entry.name) == "damaged") {
                EXPECT_NE(problem, "");
            } else if (*entry.message == '\0') {
                EXPECT_EQ(problem, "");
                EXPECT_EQ(out, raw);
            } else {
                EXPECT_NE(problem.find(entry.message), std::string::npos) << problem;
            }
        }
    }
}

}  // namespace
