// The PNG writer's image data, held against libpng's own row writer: the
// same filtered rows (the same filter chosen for every row), joined from
// segments into one valid zlib stream, the same file for any number of
// threads, and files no larger than libpng's.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "png_codec.h"
#include "png_image_data.h"
#include "worker_pool.h"

namespace {

using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

struct ImageData {
    Bytes zlibStream;           // the IDAT chunks' data, joined
    Bytes filteredRows;         // that stream inflated
    std::size_t idatChunks = 0;
    std::string problem;        // empty when the file is sound
};

// Walks the chunks (checking each CRC), joins the IDAT data and inflates it,
// insisting that the stream ends exactly with its checksum verified.
ImageData ReadImageData(const Bytes& png) {
    ImageData data;
    std::size_t at = 8;
    bool ended = false;
    while (!ended && at + 12 <= png.size()) {
        const std::uint32_t length = BigEndian32(&png[at]);
        if (at + 12 + length > png.size()) {
            data.problem = "a chunk runs past the end";
            return data;
        }
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        const uLong crc = crc32(0, &png[at + 4], 4 + length);
        if (crc != BigEndian32(&png[at + 8 + length])) {
            data.problem = "bad CRC in " + type;
            return data;
        }
        if (type == "IDAT") {
            data.zlibStream.insert(data.zlibStream.end(), &png[at + 8], &png[at + 8 + length]);
            ++data.idatChunks;
        }
        ended = type == "IEND";
        at += 12 + length;
    }
    if (!ended || at != png.size()) {
        data.problem = "the file does not end with IEND";
        return data;
    }
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = data.zlibStream.data();
    stream.avail_in = static_cast<uInt>(data.zlibStream.size());
    int result = Z_OK;
    std::uint8_t out[1 << 16];
    while (result == Z_OK) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        result = inflate(&stream, Z_NO_FLUSH);
        data.filteredRows.insert(data.filteredRows.end(), out, out + (sizeof out - stream.avail_out));
    }
    if (result != Z_STREAM_END || stream.avail_in != 0) {
        data.problem = "the zlib stream is not one whole stream (" + std::to_string(result) + ")";
    }
    inflateEnd(&stream);
    return data;
}

void AppendToVector(png_structp png, png_bytep bytes, std::size_t length) {
    auto* output = static_cast<Bytes*>(png_get_io_ptr(png));
    output->insert(output->end(), bytes, bytes + length);
}

void FlushNothing(png_structp) {}

bool WriteWithLibpng(png_structp png, png_infop info, const RgbImage* image, bool gray, int level, Bytes* output,
                     png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, output, AppendToVector, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height), 8,
                 gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    png_write_info(png, info);
    if (!gray) {
        png_set_bgr(png);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// The picture as libpng writes it itself, row by row with its own filter
// choice and one compressor: the reference for the filtered rows and the size.
// `gray` writes the first channel of each pixel as a grayscale PNG.
Bytes LibpngPng(const RgbImage& image, int level = 6, bool gray = false) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<Bytes> graySamples;
    graySamples.reserve(static_cast<std::size_t>(image.height));
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.TopDownRow(y));
        if (gray) {
            Bytes samples(static_cast<std::size_t>(image.width));
            for (std::size_t x = 0; x < samples.size(); ++x) {
                samples[x] = image.TopDownRow(y)[3 * x];
            }
            graySamples.push_back(std::move(samples));
            rows[static_cast<std::size_t>(y)] = graySamples.back().data();
        }
    }
    Bytes output;
    const bool written = WriteWithLibpng(png, info, &image, gray, level, &output, rows.data());
    png_destroy_write_struct(&png, &info);
    return written ? output : Bytes{};
}

Bytes OurPng(const RgbImage& image, filter_host::WorkerPool* workers = nullptr, int level = 6) {
    filter_host::PngWriteOptions options;
    options.compressionLevel = level;
    options.workers = workers;
    return filter_host::EncodePng(image, options);
}

// Smooth shading with a little noise, closer to a photo than random bytes,
// so that every filter has something to win and the compressor has matches.
RgbImage PhotoLikePicture(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    RgbImage image(width, height);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x) {
            const int base[3] = {(x * 255) / width, (y * 255) / height, ((x + y) * 127) / (width + height)};
            for (int c = 0; c < 3; ++c) {
                row[3 * x + c] = static_cast<std::uint8_t>(std::min(255, std::max(0, base[c] + noise(random))));
            }
        }
    }
    return image;
}

struct WriterCase {
    std::int32_t width;
    std::int32_t height;
    bool gray = false;
};

// The same picture with every pixel's channels set to its first, read as
// from a grayscale file.
RgbImage Grayed(RgbImage image) {
    for (std::int32_t y = 0; y < image.height; ++y) {
        std::uint8_t* pixel = image.BottomUpRow(y);
        for (std::int32_t x = 0; x < image.width; ++x, pixel += 3) {
            pixel[1] = pixel[2] = pixel[0];
        }
    }
    image.grayscale = true;
    return image;
}

// Every row width modulo 16, and heights under one segment, of exactly one,
// of one and a row, and of many with a short last one.
std::vector<WriterCase> WriterCases() {
    std::vector<WriterCase> cases;
    for (std::int32_t width = 1; width <= 16; ++width) {
        const auto segmentRows = static_cast<std::int32_t>(filter_host::PngRowsPerSegment(width));
        cases.push_back({width, 1});
        cases.push_back({width, 3});
        cases.push_back({width, segmentRows});
        cases.push_back({width, segmentRows + 1});
    }
    for (const std::int32_t width : {100, 1001, 4096, 87382}) {
        const auto segmentRows = static_cast<std::int32_t>(filter_host::PngRowsPerSegment(width));
        cases.push_back({width, segmentRows - (segmentRows > 1 ? 1 : 0)});
        cases.push_back({width, 3 * segmentRows + 2});
    }
    for (const std::int32_t width : {1, 2, 7, 16, 1001}) {
        const auto segmentRows =
            static_cast<std::int32_t>(filter_host::PngRowsPerSegment(width, filter_host::PngColour::Gray));
        cases.push_back({width, 3, true});
        cases.push_back({width, 2 * segmentRows + 1, true});
    }
    return cases;
}

TEST(PngWriter, FiltersLikeLibpngAndJoinsSegmentsIntoOneStream) {
    filter_host::WorkerPool workers(4);
    for (const WriterCase& test : WriterCases()) {
        SCOPED_TRACE(std::to_string(test.width) + "x" + std::to_string(test.height) + (test.gray ? " gray" : ""));
        const RgbImage coloured = test.width % 2 == 0
                                      ? PhotoLikePicture(test.width, test.height, static_cast<std::uint32_t>(test.width))
                                      : test_support::RandomPicture(test.width, test.height, 7);
        const RgbImage picture = test.gray ? Grayed(coloured) : coloured;
        const Bytes ours = OurPng(picture, &workers);
        ASSERT_EQ(ours[25], test.gray ? 0 : 2) << "colour type";
        const ImageData ourData = ReadImageData(ours);
        ASSERT_EQ(ourData.problem, "");
        const ImageData libpngData = ReadImageData(LibpngPng(picture, 6, test.gray));
        ASSERT_EQ(libpngData.problem, "");
        ASSERT_EQ(ourData.filteredRows.size(), libpngData.filteredRows.size());
        const std::size_t rowBytes = 1 + (test.gray ? 1 : 3) * static_cast<std::size_t>(test.width);
        for (std::size_t at = 0; at < ourData.filteredRows.size(); at += rowBytes) {
            ASSERT_TRUE(std::equal(&ourData.filteredRows[at], &ourData.filteredRows[at] + rowBytes,
                                   &libpngData.filteredRows[at]))
                << "row " << at / rowBytes << ": filter " << int{ourData.filteredRows[at]} << ", libpng's "
                << int{libpngData.filteredRows[at]};
        }
        const std::size_t segmentRows = filter_host::PngRowsPerSegment(
            test.width, test.gray ? filter_host::PngColour::Gray : filter_host::PngColour::Rgb);
        EXPECT_EQ(ourData.idatChunks, (static_cast<std::size_t>(test.height) + segmentRows - 1) / segmentRows);
        filter_host::ReadLimits tallPictures;
        tallPictures.maxSide = 1 << 20;
        EXPECT_TRUE(filter_host::ReadPng(ours.data(), ours.size(), tallPictures).pixels == picture.pixels);
    }
}

// The IDAT chunks' data, one entry a chunk.
std::vector<Bytes> IdatPayloads(const Bytes& png) {
    std::vector<Bytes> payloads;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = BigEndian32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            payloads.emplace_back(&png[at + 8], &png[at + 8] + length);
        }
        at += 12 + length;
    }
    return payloads;
}

// `data` deflated as one segment of the writer's stream is: raw deflate
// primed with `dictionary`, ended by a sync flush or as the last block.
Bytes DeflatedSegment(const Bytes& dictionary, const std::uint8_t* data, std::size_t size, int level, bool last) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_FILTERED), Z_OK);
    if (!dictionary.empty()) {
        EXPECT_EQ(deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
    }
    Bytes out(deflateBound(&stream, static_cast<uLong>(size)) + 64);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    EXPECT_EQ(result, last ? Z_STREAM_END : Z_OK);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(PngWriter, EachSegmentIsPrimedWithTheWholeWindowBeforeIt) {
    // Widths whose rows do not divide 32 KiB, so that a window cut to whole
    // rows would lose the bytes furthest back.
    filter_host::WorkerPool workers(3);
    for (const std::int32_t width : {1001, 700, 333}) {
        SCOPED_TRACE(std::to_string(width) + " wide");
        const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
        ASSERT_NE(32768 % rowBytes, 0u);
        const std::size_t segmentRows = filter_host::PngRowsPerSegment(width);
        const RgbImage picture =
            PhotoLikePicture(width, static_cast<std::int32_t>(3 * segmentRows + 5), static_cast<std::uint32_t>(width));
        const Bytes png = OurPng(picture, &workers);
        const Bytes filtered = ReadImageData(png).filteredRows;
        const std::vector<Bytes> payloads = IdatPayloads(png);
        ASSERT_EQ(payloads.size(), 4u);
        const std::size_t segmentBytes = segmentRows * rowBytes;
        for (std::size_t s = 0; s < payloads.size(); ++s) {
            const std::size_t start = s * segmentBytes;
            const std::size_t end = std::min(filtered.size(), start + segmentBytes);
            const std::size_t windowStart = start > 32768 ? start - 32768 : 0;
            const Bytes dictionary(filtered.begin() + static_cast<std::ptrdiff_t>(windowStart),
                                   filtered.begin() + static_cast<std::ptrdiff_t>(start));
            const bool last = s + 1 == payloads.size();
            const Bytes expected = DeflatedSegment(dictionary, filtered.data() + start, end - start, 6, last);
            // The first chunk opens with the zlib header, the last ends with the checksum.
            const Bytes& payload = payloads[s];
            const std::size_t from = s == 0 ? 2 : 0;
            const std::size_t to = payload.size() - (last ? 4 : 0);
            EXPECT_TRUE(std::equal(payload.begin() + static_cast<std::ptrdiff_t>(from),
                                   payload.begin() + static_cast<std::ptrdiff_t>(to), expected.begin(), expected.end()))
                << "segment " << s << " is not the deflate of its rows primed with the 32 KiB before them";
        }
    }
}

// Fifty random rows over and over: nearly all of it compresses to matches
// reaching back into the segment before, which only a primed segment finds.
RgbImage RepeatingRowsPicture(std::int32_t width, std::int32_t height) {
    const RgbImage block = test_support::RandomPicture(width, 50, 9);
    RgbImage image(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
        std::memcpy(image.TopDownRow(y), block.TopDownRow(y % 50), block.Stride());
    }
    return image;
}

TEST(PngWriter, FilesAreNoLargerThanLibpngsAtEveryLevel) {
    const RgbImage photo = PhotoLikePicture(1500, 1000, 3);
    const RgbImage repeating = RepeatingRowsPicture(100, 20000);
    ASSERT_GT(static_cast<std::size_t>(repeating.height), 10 * filter_host::PngRowsPerSegment(repeating.width));
    filter_host::WorkerPool workers(4);
    for (const RgbImage* picture : {&photo, &repeating}) {
        for (const int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(std::to_string(picture->width) + " wide, level " + std::to_string(level));
            const Bytes ours = OurPng(*picture, &workers, level);
            const Bytes libpng = LibpngPng(*picture, level);
            EXPECT_LE(static_cast<double>(ours.size()), 1.01 * static_cast<double>(libpng.size()));
            EXPECT_EQ(ReadImageData(ours).problem, "");
            EXPECT_TRUE(filter_host::ReadPng(ours.data(), ours.size()).pixels == picture->pixels);
        }
    }
}

TEST(PngWriter, AGrayPictureThatGainedColourIsWrittenInColour) {
    RgbImage picture = Grayed(PhotoLikePicture(20, 10, 4));
    EXPECT_EQ(OurPng(picture)[25], 0) << "gray";
    picture.TopDownRow(9)[19 * 3 + 2] ^= 1;  // one channel of the last pixel
    const Bytes coloured = OurPng(picture);
    EXPECT_EQ(coloured[25], 2) << "RGB";
    EXPECT_TRUE(filter_host::ReadPng(coloured.data(), coloured.size()).pixels == picture.pixels);
}

TEST(PngWriter, SameFileForAnyNumberOfThreads) {
    const RgbImage picture = PhotoLikePicture(777, 1500, 11);
    ASSERT_GT(static_cast<std::size_t>(picture.height), 4 * filter_host::PngRowsPerSegment(picture.width));
    const Bytes alone = OurPng(picture);
    for (const unsigned threads : {1u, 2u, 15u}) {
        filter_host::WorkerPool workers(threads);
        EXPECT_TRUE(OurPng(picture, &workers) == alone) << threads << " threads";
    }
}

// Rows each built so that one filter turns them into zeros and the others
// do not, to show each filter is chosen where it wins.
void FillRowForFilter(int filter, const std::uint8_t* above, std::size_t bytes, std::mt19937& random,
                      std::uint8_t* row) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= 3 ? row[i - 3] : 0;
        const int up = above[i];
        const int upLeft = i >= 3 ? above[i - 3] : 0;
        int value = static_cast<int>(random() & 0xFF);
        if (filter == 0) {
            value = 0;
        } else if (filter == 1) {
            value = (left + 5) & 0xFF;
        } else if (filter == 2) {
            value = up;
        } else if (filter == 3) {
            value = (left + up) >> 1;
        } else if (filter == 4 && i >= 3) {
            // After a first pixel of noise, so that the row does not simply
            // repeat the one above.
            const int p = left + up - upLeft;
            const int toLeft = std::abs(p - left);
            const int toUp = std::abs(p - up);
            const int toUpLeft = std::abs(p - upLeft);
            value = toLeft <= toUp && toLeft <= toUpLeft ? left : toUp <= toUpLeft ? up : upLeft;
        }
        row[i] = static_cast<std::uint8_t>(value);
    }
}

TEST(PngWriter, ChoosesEachFilterWhereItWins) {
    // A random row before each built one, so no built row favours another filter.
    const std::vector<int> wanted = {-1, 0, -1, 1, -1, 2, -1, 3, -1, 4};
    RgbImage picture(64, static_cast<std::int32_t>(wanted.size()));
    std::mt19937 random(5);
    const std::size_t bytes = 3 * 64;
    const std::vector<std::uint8_t> zeros(bytes, 0);
    for (std::size_t y = 0; y < wanted.size(); ++y) {
        const std::uint8_t* above = y == 0 ? zeros.data() : picture.TopDownRow(static_cast<std::int32_t>(y) - 1);
        FillRowForFilter(wanted[y], above, bytes, random, picture.TopDownRow(static_cast<std::int32_t>(y)));
    }
    const ImageData data = ReadImageData(OurPng(picture));
    ASSERT_EQ(data.problem, "");
    ASSERT_EQ(data.filteredRows.size(), wanted.size() * (1 + bytes));
    for (std::size_t y = 0; y < wanted.size(); ++y) {
        if (wanted[y] >= 0) {
            EXPECT_EQ(data.filteredRows[y * (1 + bytes)], wanted[y]) << "row " << y;
        }
    }
}

}  // namespace
