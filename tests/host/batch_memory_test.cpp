// The bound on files at once in a batch: the sizes read from each format's
// header, and the count that fits in the memory free.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/resource.h>
#endif

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch_memory.h"
#include "metadata_budget.h"
#include "bmp_codec.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "png_chunks.h"
#include "png_codec.h"
#include "program_runs.h"

namespace {

using filter_host::FilesThatFit;
std::optional<std::uint64_t> PeakOf(const std::vector<std::uint8_t>& file) {
    std::istringstream stream(std::string(file.begin(), file.end()));
    return filter_host::PeakBytesOf(stream);
}

// What a JPEG adds as libjpeg sizes it: the coefficient arrays
// jpeg_read_coefficients allocates, each component's blocks rounded up to
// whole MCUs. The files are whole and valid, so
// libjpeg's default error exit is never taken.
std::uint64_t JpegKeptBytes(const std::vector<std::uint8_t>& file) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto roundedUp = [](std::uint64_t count, std::uint64_t multiple) {
            return (count + multiple - 1) / multiple * multiple;
        };
        bytes += roundedUp(component.width_in_blocks, static_cast<std::uint64_t>(component.h_samp_factor)) *
                 roundedUp(component.height_in_blocks, static_cast<std::uint64_t>(component.v_samp_factor)) *
                 sizeof(JBLOCK);
    }
    jpeg_destroy_decompress(&info);
    return bytes;
}

TEST(BatchMemory, EachFormatsHeaderGivesThePicturesSize) {
    const filter_host::RgbImage picture = test_support::RandomPicture(37, 11, 1);
    const std::uint64_t expected = 9 * 37 * 11;
    const std::vector<std::uint8_t> png = filter_host::EncodePng(picture);
    // Random bytes do not compress: the file and the rows, a filter byte
    // a row, are each larger than the picture.
    EXPECT_EQ(PeakOf(png), 3 * 37 * 11 + png.size() + 11 * (1 + 3 * 37));
    const std::vector<std::uint8_t> full = filter_host::EncodeJpeg(picture);
    EXPECT_EQ(PeakOf(full), expected + JpegKeptBytes(full));
    filter_host::JpegWriteOptions halved;
    halved.quality = 70;
    for (const filter_host::ChromaSampling sampling :
         {filter_host::ChromaSampling::Quarter420, filter_host::ChromaSampling::Half422}) {
        halved.sampling = sampling;
        const std::vector<std::uint8_t> subsampled = filter_host::EncodeJpeg(picture, halved);
        EXPECT_EQ(PeakOf(subsampled), expected + JpegKeptBytes(subsampled));
    }
    filter_host::RgbImage gray = picture;
    gray.grayscale = true;
    for (std::size_t i = 0; i + 2 < gray.pixels.size(); i += 3) {
        gray.pixels[i + 1] = gray.pixels[i + 2] = gray.pixels[i];
    }
    const std::vector<std::uint8_t> grayJpeg = filter_host::EncodeJpeg(gray);
    EXPECT_EQ(PeakOf(grayJpeg), expected + JpegKeptBytes(grayJpeg));
    // A frame header far into the file, after large EXIF, is found by the
    // markers' lengths.
    filter_host::RgbImage photo = picture;
    photo.metadata.exif.assign(60000, 0);
    photo.metadata.iccProfile.assign(200000, 1);
    const std::vector<std::uint8_t> jpeg = filter_host::EncodeJpeg(photo);
    EXPECT_EQ(PeakOf(jpeg), expected + JpegKeptBytes(jpeg));
    EXPECT_EQ(PeakOf(std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 100000)), std::nullopt)
        << "the frame header is cut off";
    EXPECT_EQ(PeakOf(filter_host::EncodeBmp(picture)), expected);
    // Only the head is needed: a bitmap of its headers alone still says its size.
    const std::vector<std::uint8_t> headers = filter_host::EncodeBmpHeaders(picture);
    EXPECT_EQ(PeakOf(headers), expected);
    EXPECT_EQ(PeakOf({'n', 'o', 'p', 'e'}), std::nullopt);
    EXPECT_EQ(PeakOf({}), std::nullopt);
}

// A PNG's filtered rows once inflated, from the format's own rules: each
// row one filter byte and its packed samples; Adam7's seven passes each a
// picture of their own, cut from the whole by the pass's start and step.
std::uint64_t FilteredRowBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel, bool adam7) {
    struct Pass {
        std::uint64_t x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = adam7 ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                           : std::vector<Pass>{{0, 0, 1, 1}};
    std::uint64_t bytes = 0;
    for (const Pass& pass : passes) {
        const std::uint64_t across = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
        const std::uint64_t down = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
        if (across > 0) {
            bytes += down * (1 + (across * bitsPerPixel + 7) / 8);
        }
    }
    return bytes;
}

// A PNG read on many threads holds its file, its inflated rows and the
// picture at once; written, the picture, its file and the new file. Each
// term is at least the 24-bit picture's size, which bounds a written file.
TEST(BatchMemory, APngsBoundHoldsItsInflatedRowsAndItsFile) {
    struct Case {
        int colorType;
        int bitDepth;
        int channels;
        bool interlaced;
    };
    const Case cases[] = {
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, false},  // 8 bytes a pixel inflated
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, true},
        {PNG_COLOR_TYPE_RGB, 16, 3, false},
        {PNG_COLOR_TYPE_RGB, 8, 3, false},  // a filter byte a row past the picture
        {PNG_COLOR_TYPE_GRAY, 1, 1, true},  // the rows far smaller than the picture
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, true},
    };
    const std::uint64_t width = 37;
    const std::uint64_t height = 11;
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.colorType) + "/" + std::to_string(test.bitDepth) +
                     (test.interlaced ? " interlaced" : ""));
        test_support::PngFixture fixture;
        fixture.width = static_cast<std::int32_t>(width);
        fixture.height = static_cast<std::int32_t>(height);
        fixture.colorType = test.colorType;
        fixture.bitDepth = test.bitDepth;
        fixture.interlaced = test.interlaced;
        std::uint32_t noise = 12345;
        for (std::uint64_t y = 0; y < height; ++y) {
            std::vector<std::uint32_t>& row = fixture.rows.emplace_back();
            for (std::uint64_t i = 0; i < width * static_cast<std::uint64_t>(test.channels); ++i) {
                noise = noise * 1103515245u + 12345u;
                row.push_back((noise >> 8) & ((1u << test.bitDepth) - 1));
            }
        }
        const std::vector<std::uint8_t> png = test_support::EncodePngFixture(fixture);
        ASSERT_FALSE(png.empty());
        const std::uint64_t picture = 3 * width * height;
        const std::uint64_t rows =
            FilteredRowBytes(width, height, static_cast<std::uint64_t>(test.channels * test.bitDepth), test.interlaced);
        EXPECT_EQ(PeakOf(png), picture + std::max<std::uint64_t>(picture, png.size()) + std::max(picture, rows));
    }
}

TEST(BatchMemory, FilesAtOnceFitInThreeQuartersOfTheMemoryFree) {
    const std::uint64_t gigabyte = std::uint64_t{1} << 30;
    struct Case {
        std::vector<std::uint64_t> peaks;
        unsigned threads;
        std::optional<std::uint64_t> available;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {{gigabyte / 10}, 15, 16 * gigabyte, 15},           // small pictures: one a thread
        {{gigabyte / 10, 2 * gigabyte}, 15, 16 * gigabyte, 6},  // the largest sets the count
        {{20 * gigabyte}, 15, 16 * gigabyte, 1},            // never fewer than one
        {{2 * gigabyte}, 15, std::nullopt, 15},             // memory unknown: no bound
        {{}, 4, 16 * gigabyte, 4},                          // no size known
        {{gigabyte}, 0, 16 * gigabyte, 1},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(FilesThatFit(test.peaks, test.threads, test.available), test.expected);
    }
    EXPECT_GT(filter_host::AvailableMemory().value_or(0), 0u) << "this system says how much memory is free";
}

TEST(BatchMemory, TheBoundIsTheLeastOfEveryLimitKnown) {
    const std::uint64_t megabyte = std::uint64_t{1} << 20;
    struct Case {
        filter_host::MemoryLimits limits;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{8000 * megabyte, std::nullopt, std::nullopt, std::nullopt}, 8000 * megabyte},
        {{8000 * megabyte, 300 * megabyte, std::nullopt, std::nullopt}, 300 * megabyte},   // ulimit -v
        {{8000 * megabyte, 900 * megabyte, 200 * megabyte, std::nullopt}, 200 * megabyte}, // ulimit -d
        {{8000 * megabyte, std::nullopt, std::nullopt, 512 * megabyte}, 512 * megabyte},   // a container
        {{std::nullopt, std::nullopt, std::nullopt, 0}, 0},                                // nothing left
    };
    for (const Case& test : cases) {
        EXPECT_EQ(filter_host::MemoryBound(test.limits), test.expected);
    }
}

#if !defined(_WIN32)
TEST(BatchMemory, AControlGroupLeavesItsMaximumLessWhatItUses) {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "cgroup_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const auto write = [&pattern](const char* name, const char* text) {
        std::ofstream(std::filesystem::path(pattern) / name) << text;
    };
    const struct {
        const char* max;
        const char* current;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"536870912\n", "104857600\n", 536870912 - 104857600},
        {"max\n", "104857600\n", std::nullopt},
        {"1000\n", "5000\n", 0},
    };
    for (const auto& test : cases) {
        write("memory.max", test.max);
        write("memory.current", test.current);
        EXPECT_EQ(filter_host::ControlGroupMemoryLeft(pattern), test.expected) << test.max;
    }
    std::filesystem::remove_all(pattern);
    EXPECT_EQ(filter_host::ControlGroupMemoryLeft(pattern), std::nullopt) << "no controller";
}

// What this process may take is known, and under a limit that limit counts.
TEST(BatchMemory, TheLimitsOfThisProcessAreRead) {
    const filter_host::MemoryLimits limits = filter_host::ReadMemoryLimits();
    ASSERT_TRUE(limits.available.has_value());
    rlimit addressSpace{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &addressSpace), 0);
    EXPECT_EQ(limits.addressSpaceLeft.has_value(), addressSpace.rlim_cur != RLIM_INFINITY);
}
#endif

#if !defined(_WIN32)
// A file in progress also holds the metadata it keeps, and the copy being
// written: a PNG's compressed text may inflate to the whole budget, a
// JPEG's markers hold no more than the file.
TEST(BatchMemory, AFilesPeakCountsTheMetadataItMayKeep) {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "peaks_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const filter_host::RgbImage picture = test_support::RandomPicture(300, 200, 2);
    const std::uint64_t pixels = 9 * 300 * 200;
    const std::vector<std::uint8_t> png = filter_host::EncodePng(picture);
    const std::vector<std::uint8_t> jpeg = filter_host::EncodeJpeg(picture);
    const std::string pngPath = pattern + "/in.png";
    const std::string jpegPath = pattern + "/in.jpg";
    std::ofstream(pngPath, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    std::ofstream(jpegPath, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    ASSERT_GT(png.size() * 1032, filter_host::kMetadataBytesPerFile) << "a PNG this large may inflate to the budget";
    // Random bytes do not compress: the PNG's file and rows are larger than its picture.
    const std::uint64_t pngBytes = pixels / 3 + png.size() + 200 * (1 + 3 * 300);
    EXPECT_EQ(filter_host::PeakBytesOfFile(pngPath), pngBytes + 2 * filter_host::kMetadataBytesPerFile);
    EXPECT_EQ(filter_host::PeakBytesOfFile(jpegPath), pixels + JpegKeptBytes(jpeg) + 2 * jpeg.size());
    std::filesystem::remove_all(pattern);
}
#endif

#if defined(FILTER_HOST_PATH)
// The bound held to what filter-host takes: a 16-bit RGBA PNG of random
// samples, stored nearly as large as its inflated rows, read on a pool keeps
// its file, its rows (8 bytes a pixel) and the picture at once, far past
// three times the 24-bit picture. The peak resident memory may pass the
// bound by the program's own (its code and libraries, a few MiB) and the
// rounding of the rows to huge pages.
TEST(BatchMemory, APooledSixteenBitReadStaysWithinItsBound) {
    constexpr std::uint32_t kSide = 2048;
    constexpr std::size_t kRowBytes = 1 + 8 * std::size_t{kSide};
    std::vector<std::uint8_t> rows(kRowBytes * kSide);
    std::uint32_t noise = 7;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        rows[i] = i % kRowBytes == 0 ? 0 : static_cast<std::uint8_t>(noise >> 16);
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> packed(packedSize);
    ASSERT_EQ(compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 1), Z_OK);
    packed.resize(packedSize);
    std::vector<std::uint8_t> png(std::begin(filter_host::kPngSignature), std::end(filter_host::kPngSignature));
    const std::vector<std::uint8_t> header = {0, 0, 8, 0, 0, 0, 8, 0, 16, 6, 0, 0, 0};  // 2048 x 2048, RGBA, 16-bit
    filter_host::AppendPngChunk(filter_host::PngChunkType("IHDR"), header, png);
    filter_host::AppendPngChunk(filter_host::PngChunkType("IDAT"), packed, png);
    filter_host::AppendPngChunk(filter_host::PngChunkType("IEND"), nullptr, 0, png);

    std::string folder = (std::filesystem::path(testing::TempDir()) / "pooled_read_XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string input = folder + "/in.png";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Without the metadata's share, which the file has none of and which
    // alone is larger than this picture's pixels.
    const std::optional<std::uint64_t> bound = PeakOf(png);
    ASSERT_TRUE(bound.has_value());
    const test_support::RunResult run = test_support::RunInShell(
        std::string(PEAK_MEMORY_PATH) + " " FILTER_HOST_PATH " --module " OVAL_FADE_MODULE_PATH " --threads 4 " + input +
            " " + folder + "/out.bmp",
        folder);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t at = run.err.find("peak resident memory: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::uint64_t peakBytes = 1024 * std::stoull(run.err.substr(at + 22));
    constexpr std::uint64_t kProgramAndRounding = std::uint64_t{12} << 20;
    EXPECT_LE(peakBytes, *bound + kProgramAndRounding);
    std::filesystem::remove_all(folder);
}
#endif

}  // namespace
