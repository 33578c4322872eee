// The coefficient arrays the host keeps for libjpeg: libjpeg's contract for
// an access (an access beyond an array fails through the error manager, as
// it does with libjpeg's own arrays), and pages faulted in ahead of the
// decoder a few pieces and no further, counted on threads that record what
// they are given rather than run it.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "jpeg_library.h"
#include "task_batch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Threads that take every task and run none: what was asked of them is
// counted, and nothing runs behind the test's back.
class RecordingRunner : public filter_host::TaskRunner {
public:
    unsigned ThreadCount() const override { return 4; }
    void Post(std::function<void()>) override { ++posted; }

    std::size_t posted = 0;
};

Bytes FlatGrayJpeg(int width, int height) {
    test_support::JpegFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.components = 1;
    fixture.colorSpace = JCS_GRAYSCALE;
    fixture.quality = 50;
    fixture.samples.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0x80);
    return test_support::EncodeJpegFixture(fixture);
}

// A gray JPEG stating `width` x `height` whose coded data stops after
// `blockRows` rows of flat blocks. Each flat block, coded with the standard
// tables libjpeg writes by default, is a zero DC difference ("00") and an
// end of block ("1010"): four blocks in three bytes.
Bytes GrayJpegEndingAfter(std::uint16_t width, std::uint16_t height, std::size_t blockRows) {
    Bytes jpeg = test_support::JpegStatingSize(FlatGrayJpeg(16, 16), width, height, 0);
    const std::size_t blocks = blockRows * ((width + 7u) / 8u);
    for (std::size_t group = 0; group < (blocks + 3) / 4; ++group) {
        jpeg.insert(jpeg.end(), {0x28, 0xA2, 0x8A});
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// True when the access left by the error manager's jump, with libjpeg's
// message for a bad access.
bool AccessFails(filter_host::JpegCoefficients* kept, JDIMENSION firstRow, JDIMENSION rowCount, std::string* message) {
    j_common_ptr info = reinterpret_cast<j_common_ptr>(&kept->decoder.info);
    if (setjmp(kept->decoder.failure.jump)) {
        *message = kept->decoder.failure.message;
        return true;
    }
    (*info->mem->access_virt_barray)(info, kept->arrays[0], firstRow, rowCount, FALSE);
    return false;
}

TEST(JpegBlockArrays, AnAccessBeyondAnArrayFailsAsLibjpegsOwnDoes) {
    const Bytes jpeg = FlatGrayJpeg(40, 24);  // 3 rows of blocks
    filter_host::JpegCoefficients kept;
    ASSERT_TRUE(filter_host::ReadJpegCoefficients(jpeg.data(), jpeg.size(), &kept)) << kept.decoder.failure.message;
    const struct {
        JDIMENSION firstRow;
        JDIMENSION rowCount;
        bool fails;
    } cases[] = {
        {0, 3, false}, {2, 1, false}, {3, 1, true}, {2, 2, true}, {0, 4, true}, {0xFFFFFFFFu, 2, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE("rows from " + std::to_string(test.firstRow) + ", " + std::to_string(test.rowCount));
        std::string message;
        EXPECT_EQ(AccessFails(&kept, test.firstRow, test.rowCount, &message), test.fails);
        if (test.fails) {
            EXPECT_NE(message.find("virtual array"), std::string::npos) << message;
        }
    }
}

// 4096 x 8192 gray: 512 blocks a row, 64 KiB of coefficients a row of
// blocks, 64 MiB in all, of which the data fills a quarter or none.
TEST(JpegBlockArrays, PagesAreFaultedInAheadOfTheDataAsFarAsTheBoundAndNoFurther) {
    constexpr std::size_t kRowBytes = 512 * 64 * sizeof(JCOEF);
    constexpr std::size_t kTotalBytes = 1024 * kRowBytes;
    constexpr std::size_t kPiece = filter_host::JpegBlockArrays::kPrefaultPieceBytes;
    constexpr std::size_t kAhead = filter_host::JpegBlockArrays::kPrefaultAheadBytes;
    static_assert(kTotalBytes > 256 * kRowBytes + kAhead + kPiece, "the bound must fall short of the array");
    for (const std::size_t filledRows : {std::size_t{0}, std::size_t{256}}) {
        SCOPED_TRACE(std::to_string(filledRows) + " rows of blocks filled");
        const Bytes jpeg = GrayJpegEndingAfter(4096, 8192, filledRows);
        RecordingRunner threads;
        filter_host::JpegCoefficients kept(&threads);
        EXPECT_FALSE(filter_host::ReadJpegCoefficients(jpeg.data(), jpeg.size(), &kept));
        const std::size_t reached = filledRows * kRowBytes;
        EXPECT_GE(threads.posted * kPiece, reached + kAhead);
        EXPECT_LE(threads.posted * kPiece, reached + kRowBytes + kAhead + kPiece);
    }
}

// On one thread nothing is handed out: the decoder faults its own pages.
TEST(JpegBlockArrays, OneThreadFaultsItsOwnPages) {
    class OneThread : public RecordingRunner {
    public:
        unsigned ThreadCount() const override { return 1; }
    };
    const Bytes jpeg = GrayJpegEndingAfter(4096, 8192, 64);
    OneThread thread;
    filter_host::JpegCoefficients kept(&thread);
    EXPECT_FALSE(filter_host::ReadJpegCoefficients(jpeg.data(), jpeg.size(), &kept));
    EXPECT_EQ(thread.posted, 0u);
}

// The rows a compressor asked for, each made ready unless it is `refused`.
class RecordingSupplier : public filter_host::BlockRowSupplier {
public:
    bool Supply(JDIMENSION iMcuRow) override {
        asked.push_back(iMcuRow);
        return iMcuRow != refused;
    }

    std::vector<JDIMENSION> asked;
    JDIMENSION refused = 1000;
};

// Access to a window's rows as its decoder and its compressor reach them,
// each access left by the error manager's jump when it fails.
class WindowAccess {
public:
    WindowAccess(filter_host::JpegCoefficients* coefficients, filter_host::BlockRowSupplier* supplier)
        : kept(coefficients) {
        if (setjmp(compressor.failure.jump)) {
            return;
        }
        jpeg_create_compress(&compressor.info);
        kept->blocks.LendWindowTo(&compressor.info, supplier);
        created = true;
    }

    // Row `row` as the decoder reaches it, or null with libjpeg's message.
    JBLOCKROW Decoder(JDIMENSION row, boolean writable) {
        j_common_ptr info = reinterpret_cast<j_common_ptr>(&kept->decoder.info);
        if (setjmp(kept->decoder.failure.jump)) {
            message = kept->decoder.failure.message;
            return nullptr;
        }
        return (*info->mem->access_virt_barray)(info, kept->arrays[0], row, 1, writable)[0];
    }

    // Row `row` as the compressor reaches it, or null with libjpeg's
    // message.
    JBLOCKROW Compressor(JDIMENSION row) {
        j_common_ptr info = reinterpret_cast<j_common_ptr>(&compressor.info);
        if (setjmp(compressor.failure.jump)) {
            message = compressor.failure.message;
            return nullptr;
        }
        return (*info->mem->access_virt_barray)(info, kept->arrays[0], row, 1, FALSE)[0];
    }

    bool created = false;
    std::string message;

private:
    filter_host::JpegCoefficients* kept;
    filter_host::JpegCompressor compressor;
};

// ConsumeInputThrough where libjpeg's errors have a place to jump to; false
// with its message when it fails.
bool ConsumedThrough(filter_host::JpegCoefficients* kept, JDIMENSION row, std::string* message) {
    if (setjmp(kept->decoder.failure.jump)) {
        *message = kept->decoder.failure.message;
        return false;
    }
    if (!filter_host::ConsumeInputThrough(&kept->decoder, row)) {
        *message = kept->decoder.failure.message;
        return false;
    }
    return true;
}

// A window of two rows over a gray picture of one block row an iMCU row:
// the decoder reaches the rows from the compressor's on and no further,
// each row reads as zero when first reached, though its slot held another
// row's blocks, and the compressor reaches only rows it has not passed
// and the decoder has reached, each made ready by the supplier first.
TEST(JpegBlockArrays, AWindowHoldsTheRowsFromTheCompressorsOnAndFailsAnAccessBeyond) {
    const Bytes jpeg = FlatGrayJpeg(32, 64);
    filter_host::JpegCoefficients kept;
    ASSERT_TRUE(filter_host::StartWindowedCoefficients(jpeg.data(), jpeg.size(), &kept, 2, false))
        << kept.decoder.failure.message;
    RecordingSupplier supplier;
    WindowAccess access(&kept, &supplier);
    ASSERT_TRUE(access.created) << access.message;
    const std::string badAccess = "Bogus virtual array access";
    for (JDIMENSION row = 0; row < 2; ++row) {
        JBLOCKROW blocks = access.Decoder(row, TRUE);
        ASSERT_NE(blocks, nullptr) << row << ": " << access.message;
        EXPECT_EQ(blocks[3][5], 0) << row;
        blocks[3][5] = static_cast<JCOEF>(100 + row);
    }
    EXPECT_EQ(access.Decoder(2, TRUE), nullptr);
    EXPECT_EQ(access.message, badAccess);

    JBLOCKROW passed = access.Compressor(1);
    ASSERT_NE(passed, nullptr) << access.message;
    EXPECT_EQ(passed[3][5], 101);
    EXPECT_EQ(supplier.asked, std::vector<JDIMENSION>{1});

    // Row 2 takes row 0's slot, and reads as zero.
    JBLOCKROW reused = access.Decoder(2, TRUE);
    ASSERT_NE(reused, nullptr) << access.message;
    EXPECT_EQ(reused[3][5], 0);
    ASSERT_NE(access.Decoder(1, FALSE), nullptr) << access.message;
    EXPECT_EQ(access.Decoder(1, FALSE)[3][5], 101);
    access.message.clear();
    EXPECT_EQ(access.Decoder(0, FALSE), nullptr) << "a row behind the compressor";
    EXPECT_EQ(access.message, badAccess);
    access.message.clear();
    EXPECT_EQ(access.Decoder(3, TRUE), nullptr) << "a row past the window";
    EXPECT_EQ(access.message, badAccess);

    access.message.clear();
    EXPECT_EQ(access.Compressor(0), nullptr) << "a row the compressor passed";
    EXPECT_EQ(access.message, badAccess);
    access.message.clear();
    EXPECT_EQ(access.Compressor(3), nullptr) << "a row the decoder has not reached";
    EXPECT_EQ(access.message, badAccess);
    supplier.refused = 2;
    access.message.clear();
    EXPECT_EQ(access.Compressor(2), nullptr) << "a row the supplier could not make ready";
    EXPECT_EQ(access.message, badAccess);
}

// A file whose data ends in the middle of its scan stops the window's
// reading in the row where it ends, with libjpeg's warning for it, which
// this host treats as an error.
TEST(JpegBlockArrays, AWindowsReadingStopsInTheRowWhereTheDataEnds) {
    // 128 blocks a row, 96 bytes: the decoder's few bytes of look-ahead
    // stay within the row where the data ends.
    constexpr std::size_t kBytesPerRow = 96;
    Bytes truncated = GrayJpegEndingAfter(1024, 256, 10);
    truncated.resize(truncated.size() - 2);  // the end marker
    for (std::size_t group = 0; group < kBytesPerRow / 2 / 3; ++group) {
        truncated.insert(truncated.end(), {0x28, 0xA2, 0x8A});
    }
    filter_host::JpegCoefficients kept;
    ASSERT_TRUE(filter_host::StartWindowedCoefficients(truncated.data(), truncated.size(), &kept, 3, false))
        << kept.decoder.failure.message;
    RecordingSupplier supplier;
    WindowAccess access(&kept, &supplier);
    ASSERT_TRUE(access.created) << access.message;
    JDIMENSION row = 0;
    std::string message;
    for (; row < 32; ++row) {
        if (!ConsumedThrough(&kept, row, &message)) {
            break;
        }
        ASSERT_NE(access.Compressor(row), nullptr) << row << ": " << access.message;
    }
    EXPECT_EQ(row, 10u) << message;
    EXPECT_EQ(message, "Premature end of JPEG file");
}

}  // namespace
