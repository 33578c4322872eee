// Every code path built into this binary and run by this processor, held to
// the reference byte for byte: sizes whose spans leave every vector
// remainder, buffers at odd addresses, in place and out of place, both walks
// of the engine, and the band weights against the exact weight over the
// distances pictures produce. Source and destination carry different values
// outside the pixels, so copying padding or trailing bytes shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fade_engine.h"
#include "fade_path_test.h"
#include "fast_band_weight.h"
#include "guarded_fade_check.h"
#include "oval_geometry.h"
#include "test_image.h"

namespace {

using oval_fade::FadePath;
using oval_fade::FadeWalk;

using FadePathTest = test_support::FadePathTest;

// Where two buffers first differ, or "" when they are equal.
std::string FirstDifferentByte(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual,
                               std::size_t offset, std::size_t stride) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            const std::string where = i < offset ? "before the buffer"
                                                 : "row " + std::to_string((i - offset) / stride) + " byte " +
                                                       std::to_string((i - offset) % stride);
            return where + ": expected " + std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
        }
    }
    return "";
}

// A picture's bytes placed `offset` bytes into storage whose bytes before and
// after it, and the picture's own padding, hold `outside`.
std::vector<std::uint8_t> Placed(test_support::TestImage image, std::size_t offset, std::uint8_t outside) {
    image.FillOutsidePixels(outside);
    std::vector<std::uint8_t> storage(offset + image.bytes.size(), outside);
    std::memcpy(storage.data() + offset, image.bytes.data(), image.bytes.size());
    return storage;
}

// Runs the kernels on a random picture out of place and in place, compares
// every byte of both buffers with the reference, and returns the walk taken.
FadeWalk ExpectPathMatchesReference(const oval_fade::FadeKernels& kernels, std::int32_t width, std::int32_t height,
                                    std::size_t srcOffset, std::size_t dstOffset, std::mt19937& random,
                                    std::size_t streamingBytes = oval_fade::kStreamingBytes) {
    SCOPED_TRACE(testing::Message() << width << "x" << height << " offsets " << srcOffset << "/" << dstOffset);
    test_support::TestImage image(width, height);
    image.FillRandom(random);
    const std::size_t stride = image.Stride();
    const std::vector<std::uint8_t> source = Placed(image, srcOffset, test_support::kSourceOutside);
    std::vector<std::uint8_t> sourceCopy = source;

    std::vector<std::uint8_t> destination =
        Placed(test_support::TestImage(width, height), dstOffset, test_support::kUntouchedSentinel);
    std::vector<std::uint8_t> expected = destination;
    reference::Fade(width, height, source.data() + srcOffset, expected.data() + dstOffset);
    const FadeWalk walk = oval_fade::FadeImage(kernels, width, height, sourceCopy.data() + srcOffset,
                                               destination.data() + dstOffset, streamingBytes);
    EXPECT_EQ(FirstDifferentByte(expected, destination, dstOffset, stride), "") << "out of place";
    EXPECT_EQ(FirstDifferentByte(source, sourceCopy, srcOffset, stride), "") << "source changed";

    std::vector<std::uint8_t> inPlace = source;
    std::vector<std::uint8_t> expectedInPlace = source;
    reference::Fade(width, height, expectedInPlace.data() + srcOffset, expectedInPlace.data() + srcOffset);
    const FadeWalk inPlaceWalk = oval_fade::FadeImage(kernels, width, height, inPlace.data() + srcOffset,
                                                      inPlace.data() + srcOffset, streamingBytes);
    EXPECT_EQ(FirstDifferentByte(expectedInPlace, inPlace, srcOffset, stride), "") << "in place";
    EXPECT_EQ(walk, inPlaceWalk);
    return walk;
}

TEST_P(FadePathTest, EverySizeUpTo24By24) {
    std::mt19937 random(11);
    for (std::int32_t height = 1; height <= 24; ++height) {
        for (std::int32_t width = 1; width <= 24; ++width) {
            ExpectPathMatchesReference(Kernels(), width, height, 0, static_cast<std::size_t>(width + height) % 5,
                                       random);
        }
    }
}

// Random sizes put the span limits at every residue of the vector widths;
// random offsets move the buffers off every alignment.
TEST_P(FadePathTest, RandomSizesAtOddAddresses) {
    std::mt19937 random(12);
    std::uniform_int_distribution<std::int32_t> side(2, 700);
    std::uniform_int_distribution<std::size_t> offset(0, 63);
    for (int i = 0; i < 150; ++i) {
        const std::int32_t width = side(random);
        const std::int32_t height = side(random);
        ExpectPathMatchesReference(Kernels(), width, height, offset(random), offset(random), random);
    }
}

TEST_P(FadePathTest, WidthsAroundVectorMultiples) {
    std::mt19937 random(13);
    for (std::int32_t width : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 513}) {
        for (std::int32_t height : {2, 3, 50, 51}) {
            ExpectPathMatchesReference(Kernels(), width, height, 1, 3, random);
        }
    }
}

// Above oval_fade::kStreamingBytes the kernels bypass the caches and split
// every span at cache lines. The wide picture has rows whose band is longer
// than the weights kept at once (up to half the half width).
TEST_P(FadePathTest, PicturesLargeEnoughToStream) {
    std::mt19937 random(14);
    const std::int32_t wideWidth = 20001;
    ASSERT_GT(wideWidth / 4, oval_fade::kRowWeights);
    for (auto [width, height] : std::vector<std::pair<std::int32_t, std::int32_t>>{{2401, 2399}, {wideWidth, 301}}) {
        EXPECT_EQ(ExpectPathMatchesReference(Kernels(), width, height, 5, 11, random), FadeWalk::StreamedBlocks);
    }
}

// The streamed walk starts right past the limit: a picture of 2048 pixels a
// row (6144 bytes, no padding) touches 16 MiB + 6144 bytes at 2731 rows and
// 16 MiB - 6144 at 2730.
TEST_P(FadePathTest, StreamsFromTheFirstPictureLargerThanTheLimit) {
    std::mt19937 random(17);
    ASSERT_EQ(oval_fade::kStreamingBytes, std::size_t{16} << 20);
    EXPECT_EQ(ExpectPathMatchesReference(Kernels(), 2048, 2730, 0, 0, random), FadeWalk::RowPairs);
    EXPECT_EQ(ExpectPathMatchesReference(Kernels(), 2048, 2731, 0, 0, random), FadeWalk::StreamedBlocks);
}

// The streamed walk on small pictures, with the limit lowered to stream them
// all: blocks of up to 64 pairs, ended where the next pair's weights do not
// fit, with the lower rows of a block after the upper ones. The wide
// pictures of few rows put several slices of weights into one row, the tall
// ones of few columns take many blocks.
TEST_P(FadePathTest, StreamedBlocksOfSmallPictures) {
    std::mt19937 random(18);
    std::uniform_int_distribution<std::int32_t> side(2, 700);
    std::uniform_int_distribution<std::size_t> offset(0, 63);
    for (int i = 0; i < 80; ++i) {
        const std::int32_t width = side(random);
        const std::int32_t height = side(random);
        EXPECT_EQ(ExpectPathMatchesReference(Kernels(), width, height, offset(random), offset(random), random, 0),
                  FadeWalk::StreamedBlocks);
    }
    for (auto [width, height] : std::vector<std::pair<std::int32_t, std::int32_t>>{
             {20001, 5}, {30000, 3}, {16384, 7}, {5, 20001}, {2, 9000}, {333, 2}}) {
        EXPECT_EQ(ExpectPathMatchesReference(Kernels(), width, height, 3, 17, random, 0), FadeWalk::StreamedBlocks);
    }
}

// Pictures that stay in the caches go a row pair at a time; these have rows
// whose band is longer than the weights kept at once, with both rows of a
// pair blended.
TEST_P(FadePathTest, RowPairsWithBandsLongerThanOneSlice) {
    std::mt19937 random(16);
    const std::int32_t width = 9001;
    const std::int32_t height = 401;
    ASSERT_GT(width / 4, oval_fade::kRowWeights);
    EXPECT_EQ(ExpectPathMatchesReference(Kernels(), width, height, 7, 2, random), FadeWalk::RowPairs);
}

// Half-sizes past 46340 square beyond 32 bits, and past 2^26 beyond the
// exact squares of doubles that vector kernels rely on.
TEST_P(FadePathTest, SidesWhoseSquaresExceed32Bits) {
    std::mt19937 random(15);
    for (std::int32_t length : {92682, 200001}) {
        ExpectPathMatchesReference(Kernels(), length, 3, 0, 0, random);
        ExpectPathMatchesReference(Kernels(), 3, length, 0, 0, random);
    }
}

// In both walks: the streamed one with the limit lowered to stream them all.
TEST_P(FadePathTest, TouchesNothingPastTheLastPixel) {
    const oval_fade::FadeKernels& kernels = Kernels();
    for (std::size_t streamingBytes : {oval_fade::kStreamingBytes, std::size_t{0}}) {
        SCOPED_TRACE(testing::Message() << "streaming past " << streamingBytes << " bytes");
        test_support::ExpectNothingTouchedPastTheLastPixel(
            {{2, 2}, {3, 3}, {9, 1}, {1, 9}, {13, 9}, {33, 17}, {101, 3}, {333, 41}, {64, 64}, {9001, 3}}, 16,
            [&](std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
                oval_fade::FadeImage(kernels, width, height, src, dst, streamingBytes);
            });
    }
}

// Runs the path's weight kernel over offsets [first, end) of one row, in
// slices as the effect does, and compares every stored weight, in both
// orders, with that of BandWeight.
int CountWrongWeights(FadePath path, double columnDivisor, double rowTerm, std::int64_t first, std::int64_t end) {
    int wrong = 0;
    std::vector<std::uint16_t> entries(oval_fade::SliceEntries(oval_fade::kRowWeights));
    for (std::int64_t start = first; start < end; start += oval_fade::kRowWeights) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(oval_fade::kRowWeights, end - start));
        oval_fade::WeightSlice slice = oval_fade::SliceAt(entries.data(), count);
        oval_fade::PendingCopies none{};
        oval_fade::BuiltKernels(path)->weights(columnDivisor, rowTerm, start, slice, none);
        for (std::size_t i = 0; i < count; ++i) {
            const double m =
                oval_fade::NormalisedDistance(start + static_cast<std::int64_t>(i), columnDivisor, rowTerm);
            const std::uint16_t expected = oval_fade::StoredWeight(oval_fade::BandWeight(m));
            const std::uint16_t mirrored = slice.inward[count - 1 - i];
            const std::uint16_t* outward = slice.outward;
            if (outward[i] != expected || mirrored != expected) {
                ADD_FAILURE() << "m = " << m << ": stored weight " << outward[i] << " outward and " << mirrored
                              << " inward, expected " << expected;
                if (++wrong > 10) {
                    return wrong;
                }
            }
        }
    }
    return wrong;
}

// Every band distance of every row of a picture of the given half-sizes.
int CountWrongWeightsInPicture(FadePath path, std::int64_t halfWidth, std::int64_t halfHeight) {
    const double columnDivisor = oval_fade::ColumnDivisor(halfWidth);
    int wrong = 0;
    for (std::int64_t dy = 0; dy <= halfHeight && wrong == 0; ++dy) {
        const double rowTerm = oval_fade::RowTerm(dy, halfHeight);
        const oval_fade::RowSpans spans = oval_fade::FindRowSpans(columnDivisor, rowTerm, halfWidth);
        wrong += CountWrongWeights(path, columnDivisor, rowTerm, spans.keptReach, spans.whiteFrom);
    }
    return wrong;
}

// All square pictures up to 801 pixels a side, and the benchmark's sizes.
TEST_P(FadePathTest, WeightsOfEveryBandPixelOfPictures) {
    for (std::int64_t half = 1; half <= 400; ++half) {
        ASSERT_EQ(CountWrongWeightsInPicture(Path(), half, half), 0) << "half-size " << half;
    }
    for (auto [halfWidth, halfHeight] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {960, 540}, {1280, 720}, {2048, 2048}, {4096, 4096}, {3, 2000}, {2000, 3}}) {
        ASSERT_EQ(CountWrongWeightsInPicture(Path(), halfWidth, halfHeight), 0) << halfWidth << "x" << halfHeight;
    }
}

// m = 0.75 + d^2 / 2^46 runs through the whole band for d below 2^22, at
// steps from 2^-46 up to 2^-23.
TEST_P(FadePathTest, WeightsOnADenseSweepOfTheBand) {
    EXPECT_EQ(CountWrongWeights(Path(), 0x1p46, 0.75, 0, std::int64_t{1} << 22), 0);
}

// Distances whose scaled sine lies at and around a rounding tie k + 0.5, from
// inside the margin where std::sin decides to well outside it. With a column
// divisor of 2^100 every lane of a call sees the same m.
TEST_P(FadePathTest, WeightsNearRoundingTies) {
    const double angleScale = static_cast<double>(oval_fade::kAngleScale);
    const double ulp = 0x1p-53;  // of every m in [0.5, 1)
    int wrong = 0;
    for (int k = 0; k < 65536 && wrong == 0; k += 37) {
        const double tie = 0.75 + std::asin((k + 0.5) / 65536.0) / angleScale;
        for (double steps : {-3e7, -1e7, -2e6, -40000.0, -100.0, -1.0, 0.0, 1.0, 100.0, 40000.0, 2e6, 1e7, 3e7}) {
            const double m = tie + steps * ulp;
            if (m >= oval_fade::kKeptLimit && m <= oval_fade::kWhiteLimit) {
                wrong += CountWrongWeights(Path(), 0x1p100, m, 0, 5);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The bound that the fast weight's proof takes for its polynomial, 3.37e-9
// times 65536, holds against std::sin across the band's angles and a little
// beyond, and leaves room below the tie margin.
TEST(FastBandWeight, PolynomialStaysWithinItsBound) {
    const double bound = 3.37e-9 * oval_fade::kFullWeight;
    ASSERT_LT(bound, oval_fade::kTieMargin);
    double largest = 0;
    for (int i = -1000; i <= 2000000; ++i) {
        const double x = 1.5707962 * i / 2000000;
        largest = std::max(largest, std::fabs(oval_fade::ScaledSine(x) - std::sin(x) * oval_fade::kFullWeight));
    }
    EXPECT_LT(largest, bound);
    EXPECT_GT(largest, bound * 0.9) << "the polynomial is not the one the bound was found for";
}

// A stored weight blends every byte as the weight itself does, and only the
// full weight is stored as the full mark, which the engine writes white.
TEST(StoredWeights, BlendEveryByteAsTheWeight) {
    for (std::int32_t weight = 0; weight < oval_fade::kFullWeight; ++weight) {
        const std::uint16_t stored = oval_fade::StoredWeight(weight);
        ASSERT_NE(stored, oval_fade::kFullMark) << weight;
        for (int p = 0; p < 256; ++p) {
            const auto byte = static_cast<std::uint8_t>(p);
            ASSERT_EQ(oval_fade::BlendByte(byte, stored), oval_fade::BlendTowardsWhite(byte, weight))
                << "weight " << weight << ", byte " << p;
        }
    }
    EXPECT_EQ(oval_fade::StoredWeight(oval_fade::kFullWeight), oval_fade::kFullMark);
}

// Full weights short of the outer end of a band, which only a sine that did
// not rise throughout would give, are written white after the blend; nothing
// else is touched.
TEST(StoredWeights, FullWeightsInsideTheBandTurnWhite) {
    std::uint16_t entries[oval_fade::SliceEntries(8)] = {};
    oval_fade::WeightSlice slice = oval_fade::SliceAt(entries, 8);
    const std::int32_t weights[8] = {0, 100, oval_fade::kFullWeight, 200, oval_fade::kFullWeight, 300, 400, 500};
    oval_fade::PackWeightsPlainly(weights, slice);
    ASSERT_EQ(slice.firstFull, 2u);
    // Slice index i is pixel 1 + i of each row right of the centre, and
    // pixel 8 - i left of it: full at indices 2 and 4.
    struct Direction {
        std::int64_t firstColumn;
        std::int64_t step;
        std::int64_t whiteColumns[2];
    };
    for (const Direction& direction : {Direction{1, 1, {3, 5}}, Direction{8, -1, {6, 4}}}) {
        SCOPED_TRACE(testing::Message() << "step " << direction.step);
        std::vector<std::uint8_t> upper(30, 7);
        std::vector<std::uint8_t> lower(30, 9);
        const oval_fade::RowPointers rows[2] = {{upper.data(), upper.data()}, {lower.data(), lower.data()}};
        oval_fade::WhitenFullWeights(slice, 1, 8, direction.firstColumn, direction.step, rows, 2);
        for (std::size_t byte = 0; byte < 30; ++byte) {
            const auto column = static_cast<std::int64_t>(byte / 3);
            const bool white = column == direction.whiteColumns[0] || column == direction.whiteColumns[1];
            EXPECT_EQ(upper[byte], white ? 255 : 7) << byte;
            EXPECT_EQ(lower[byte], white ? 255 : 9) << byte;
        }
    }
}

// Kept spans copied piece by piece, with the engine finishing after any
// number of pieces: every byte of each span arrives, no piece reaches past
// its span (whose neighbours in a row are written by other steps), and a span
// of n bytes, when it waits, gives ceil(n / piece) pieces.
TEST(PendingCopies, PiecesCoverEachSpanAndNothingElse) {
    constexpr std::size_t kPiece = oval_fade::kCopyPieceBytes;
    constexpr std::uint8_t kUnwritten = 0xA5;
    const auto piecesOf = [](std::size_t bytes) { return bytes < kPiece ? 0 : (bytes + kPiece - 1) / kPiece; };
    std::mt19937 random(15);
    const std::size_t firstLengths[] = {1, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 2 * kPiece + 5, 1000};
    const std::size_t secondLengths[] = {0, 7, kPiece, 3 * kPiece - 1};
    for (std::size_t firstBytes : firstLengths) {
        for (std::size_t secondBytes : secondLengths) {
            const std::size_t spanBytes[2] = {firstBytes, secondBytes};
            const std::size_t allPieces = piecesOf(firstBytes) + piecesOf(secondBytes);
            std::vector<std::uint8_t> source[2];
            for (int s = 0; s < 2; ++s) {
                source[s].resize(spanBytes[s] + 1);  // never empty, so never null
                for (std::uint8_t& byte : source[s]) {
                    byte = static_cast<std::uint8_t>(random());
                }
            }
            for (std::size_t piecesTaken = 0; piecesTaken <= allPieces; ++piecesTaken) {
                SCOPED_TRACE(testing::Message() << firstBytes << " and " << secondBytes << " bytes, " << piecesTaken
                                                << " pieces taken");
                std::vector<std::uint8_t> target[2];
                oval_fade::PendingCopies copies{};
                for (int s = 0; s < 2; ++s) {
                    target[s].assign(kPiece + spanBytes[s] + kPiece, kUnwritten);
                    oval_fade::AddPendingCopy(copies, {source[s].data(), target[s].data() + kPiece, spanBytes[s]});
                }
                for (std::size_t taken = 0; taken < piecesTaken; ++taken) {
                    oval_fade::ByteCopy copy{};
                    ASSERT_TRUE(oval_fade::TakeCopyPiece(copies, copy)) << "piece " << taken;
                    ASSERT_EQ(copy.bytes, kPiece);
                    std::memcpy(copy.dst, copy.src, copy.bytes);
                }
                if (piecesTaken == allPieces) {
                    oval_fade::ByteCopy copy{};
                    EXPECT_FALSE(oval_fade::TakeCopyPiece(copies, copy)) << "more pieces than the spans hold";
                    EXPECT_EQ(copies.count, 0);
                } else {
                    oval_fade::CopyPending(copies);
                }
                for (int s = 0; s < 2; ++s) {
                    const auto spanBegin = target[s].begin() + static_cast<std::ptrdiff_t>(kPiece);
                    const auto spanEnd = spanBegin + static_cast<std::ptrdiff_t>(spanBytes[s]);
                    const auto unwritten = [](std::uint8_t byte) { return byte == kUnwritten; };
                    EXPECT_TRUE(std::all_of(target[s].begin(), spanBegin, unwritten)) << "before span " << s;
                    EXPECT_TRUE(std::all_of(spanEnd, target[s].end(), unwritten)) << "after span " << s;
                    EXPECT_TRUE(std::equal(spanBegin, spanEnd, source[s].begin())) << "span " << s;
                }
            }
        }
    }
}

OVAL_FADE_TEST_EVERY_PATH(FadePathTest);

TEST(FadePaths, TheChosenPathIsSupported) {
    EXPECT_TRUE(oval_fade::IsFadePathSupported(oval_fade::FastestSupportedFadePath()));
    EXPECT_TRUE(oval_fade::IsFadePathSupported(FadePath::Portable));
}

#if OVAL_FADE_HAS_AVX2_PATH
// The compiler's runtime asks the processor by its own code.
TEST(FadePaths, Avx2IsSupportedWhereTheCompilersRuntimeFindsAvx2AndFma) {
    __builtin_cpu_init();
    const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(oval_fade::IsFadePathSupported(FadePath::Avx2), runs);
    EXPECT_EQ(oval_fade::FastestSupportedFadePath(), runs ? FadePath::Avx2 : FadePath::Sse2);
}
#endif

}  // namespace
