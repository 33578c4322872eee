// Each kernel of each path's table against the portable one, on random data
// at every length up to about a hundred and some long ones, the destination
// at each of the 64 places in a cache line, with streaming stores and
// without: the results equal the portable kernel's, nothing outside the
// range is written, and the source is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fade_engine.h"
#include "fade_path_test.h"

namespace {

using oval_fade::FadeKernels;

class KernelTest : public test_support::FadePathTest {
protected:
    static const FadeKernels& Portable() { return oval_fade::kPortableKernels; }
};

// Lengths of every run of a row up to this, then some long ones around the
// vector, piece and cache-line sizes.
constexpr std::size_t kShortLengths = 100;
const std::size_t kLongLengths[] = {127, 128, 129, 191, 192, 193, 255, 256, 257, 1000, 2047, 2048, 4103, 65549};

std::vector<std::size_t> Lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= kShortLengths; ++n) {
        lengths.push_back(n);
    }
    lengths.insert(lengths.end(), std::begin(kLongLengths), std::end(kLongLengths));
    return lengths;
}

constexpr std::size_t kGuardBytes = 64;

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::mt19937& random) {
    std::vector<std::uint8_t> bytes(count);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(byte(random));
    }
    return bytes;
}

// Random bytes around a range of `bytes` that starts `offset` bytes past a
// cache line, with kGuardBytes before and after it.
class GuardedRange {
public:
    GuardedRange(std::size_t offset, std::size_t bytes, std::mt19937& random)
        : storage(RandomBytes(oval_fade::kCacheLine + kGuardBytes + offset + bytes + kGuardBytes, random)),
          begin(BytesToLine(storage.data()) + kGuardBytes + offset),
          size(bytes),
          original(storage) {}

    std::uint8_t* Data() { return storage.data() + begin; }
    const std::uint8_t* OriginalData() const { return original.data() + begin; }

    // Where the bytes before or after the range first changed, or "".
    std::string FirstChangeOutside() const {
        for (std::size_t i = 0; i < storage.size(); ++i) {
            const bool inside = i >= begin && i < begin + size;
            if (!inside && storage[i] != original[i]) {
                return "byte " + std::to_string(static_cast<std::ptrdiff_t>(i - begin)) + " of the range";
            }
        }
        return "";
    }

private:
    static std::size_t BytesToLine(const std::uint8_t* at) {
        const auto address = reinterpret_cast<std::uintptr_t>(at);
        return (oval_fade::kCacheLine - address % oval_fade::kCacheLine) % oval_fade::kCacheLine;
    }

    std::vector<std::uint8_t> storage;
    std::size_t begin;
    std::size_t size;
    std::vector<std::uint8_t> original;
};

// An exact heap block of `offset + bytes` random bytes (never empty, so
// never null), read from `offset` on, so that AddressSanitizer sees any read
// past its end.
struct Source {
    std::vector<std::uint8_t> bytes;
    std::size_t offset;
    const std::uint8_t* Data() const { return bytes.data() + offset; }
};

Source RandomSource(std::size_t offset, std::size_t count, std::mt19937& random) {
    return {RandomBytes(std::max<std::size_t>(offset + count, 1), random), offset};
}

struct Placement {
    std::size_t srcOffset;
    std::size_t dstOffset;
    bool streaming;
};

// Every destination offset in a line, each with a source offset of its own,
// with and without streaming stores.
template <typename Check>
void ForEveryPlacement(std::mt19937& random, Check check) {
    std::uniform_int_distribution<std::size_t> offset(0, 63);
    for (bool streaming : {false, true}) {
        for (std::size_t dstOffset = 0; dstOffset < 64; ++dstOffset) {
            const Placement placement{offset(random), dstOffset, streaming};
            SCOPED_TRACE(testing::Message() << "offsets " << placement.srcOffset << "/" << dstOffset
                                            << (streaming ? ", streaming" : ""));
            check(placement);
        }
    }
}

TEST_P(KernelTest, CopyWritesTheRangeAndNothingElse) {
    std::mt19937 random(21);
    for (std::size_t bytes : Lengths()) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes");
        ForEveryPlacement(random, [&](const Placement& at) {
            const Source source = RandomSource(at.srcOffset, bytes, random);
            const std::vector<std::uint8_t> sourceBefore = source.bytes;
            GuardedRange destination(at.dstOffset, bytes, random);
            Kernels().copy(source.Data(), destination.Data(), bytes, at.streaming);
            Kernels().finishStreaming();
            ASSERT_EQ(std::memcmp(destination.Data(), source.Data(), bytes), 0);
            ASSERT_EQ(destination.FirstChangeOutside(), "");
            ASSERT_EQ(source.bytes, sourceBefore);
        });
    }
}

TEST_P(KernelTest, FillWritesTheRangeWhiteAndNothingElse) {
    std::mt19937 random(22);
    for (std::size_t bytes : Lengths()) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes");
        ForEveryPlacement(random, [&](const Placement& at) {
            GuardedRange destination(at.dstOffset, bytes, random);
            Kernels().fill(destination.Data(), bytes, at.streaming);
            Kernels().finishStreaming();
            ASSERT_TRUE(std::all_of(destination.Data(), destination.Data() + bytes,
                                    [](std::uint8_t byte) { return byte == 255; }));
            ASSERT_EQ(destination.FirstChangeOutside(), "");
        });
    }
}

// Weights of a run and the kWeightSlack entries the blends may read past it,
// in an exact heap block. Past the run lie zeros, as past a slice, or the
// weights of pixels written later, the full mark among them.
std::vector<std::uint16_t> RunWeights(std::size_t pixels, std::mt19937& random) {
    std::vector<std::uint16_t> weights(pixels + oval_fade::kWeightSlack, 0);
    std::uniform_int_distribution<int> below(0, oval_fade::kFullMark - 1);
    for (std::size_t i = 0; i < pixels; ++i) {
        weights[i] = static_cast<std::uint16_t>(below(random));
    }
    if (random() % 2 == 0) {
        for (std::size_t i = pixels; i < weights.size(); ++i) {
            weights[i] = random() % 4 == 0 ? oval_fade::kFullMark : static_cast<std::uint16_t>(below(random));
        }
    }
    return weights;
}

// One row of a blend test: its source and destination, the same buffer in
// place, with the run at byte `start` of the row. The source has `start`
// bytes before the run, and the destination its guard.
struct BlendRow {
    Source source;
    GuardedRange destination;
    bool inPlace;

    oval_fade::RowPointers Pointers(std::size_t start) {
        std::uint8_t* dst = destination.Data() - start;
        return {inPlace ? dst : source.bytes.data() + source.offset - start, dst};
    }
    const std::uint8_t* SourceBefore() const { return inPlace ? destination.OriginalData() : source.Data(); }
};

// The run's pixels as the portable kernel blends them, and each spare pixel
// either as it was or blended by its weight; nothing else written and, out
// of place, the source unchanged.
void ExpectBlendOf(BlendRow& row, const std::vector<std::uint8_t>& sourceBefore, const oval_fade::BandRun& run,
                   const std::vector<std::uint8_t>& portable) {
    const std::uint8_t* dst = row.destination.Data();
    ASSERT_TRUE(std::equal(dst, dst + 3 * run.pixels, portable.begin())) << "the run differs from the portable blend";
    const std::uint8_t* before = row.destination.OriginalData();
    const std::uint8_t* src = row.SourceBefore();
    for (std::size_t c = 3 * run.pixels; c < 3 * (run.pixels + run.spare); ++c) {
        const std::uint8_t blended = oval_fade::BlendByte(src[c], run.weights[c / 3]);
        ASSERT_TRUE(dst[c] == before[c] || dst[c] == blended) << "spare byte " << c << " is " << int{dst[c]};
    }
    ASSERT_EQ(row.destination.FirstChangeOutside(), "");
    if (!row.inPlace) {
        ASSERT_EQ(row.source.bytes, sourceBefore) << "source changed";
    }
}

// One or two rows, in place or out of place, blended at byte `start`
// through `kernels` and through the portable kernel.
void ExpectBlendRowsMatchPortable(const FadeKernels& kernels, const Placement& at, std::size_t pixels,
                                  std::size_t spare, int rowCount, bool inPlace, std::mt19937& random) {
    SCOPED_TRACE(testing::Message() << pixels << " pixels, " << spare << " spare, " << rowCount << " rows"
                                    << (inPlace ? " in place" : ""));
    const std::vector<std::uint16_t> weights = RunWeights(pixels, random);
    const oval_fade::BandRun run{weights.data(), pixels, spare};
    const std::size_t start = 3 * (pixels % 4);
    const std::size_t bytes = 3 * (pixels + spare);
    std::vector<BlendRow> rows;
    for (int r = 0; r < rowCount; ++r) {
        rows.push_back({RandomSource(start + at.srcOffset, bytes, random), GuardedRange(at.dstOffset, bytes, random),
                        inPlace});
    }
    std::vector<std::vector<std::uint8_t>> portable(rows.size());
    oval_fade::RowPointers pointers[2];
    for (std::size_t r = 0; r < rows.size(); ++r) {
        portable[r].assign(start, 0);
        portable[r].insert(portable[r].end(), rows[r].SourceBefore(), rows[r].SourceBefore() + bytes);
        const oval_fade::RowPointers row{portable[r].data(), portable[r].data()};
        oval_fade::kPortableKernels.blendRows(&row, 1, start, run, false);
        portable[r].erase(portable[r].begin(), portable[r].begin() + static_cast<std::ptrdiff_t>(start));
        pointers[r] = rows[r].Pointers(start);
    }
    std::vector<std::vector<std::uint8_t>> sourcesBefore;
    for (const BlendRow& row : rows) {
        sourcesBefore.push_back(row.source.bytes);
    }
    kernels.blendRows(pointers, rowCount, start, run, at.streaming);
    kernels.finishStreaming();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(testing::Message() << "row " << r);
        ExpectBlendOf(rows[r], sourcesBefore[r], run, portable[r]);
    }
}

TEST_P(KernelTest, BlendRowsMatchesThePortableBlend) {
    std::mt19937 random(23);
    std::uniform_int_distribution<std::size_t> spare(0, oval_fade::kSparePixels);
    for (std::size_t pixels : Lengths()) {
        if (pixels > static_cast<std::size_t>(oval_fade::kRowWeights)) {
            continue;  // a band run is at most a slice long
        }
        ForEveryPlacement(random, [&](const Placement& at) {
            const int rowCount = 1 + static_cast<int>(at.dstOffset % 2);
            const bool inPlace = at.dstOffset % 4 >= 2;
            ExpectBlendRowsMatchPortable(Kernels(), at, pixels, spare(random), rowCount, inPlace, random);
        });
    }
}

// A row of a picture where every band offset lies in [0.75, 1], and a run of
// `count` of its band offsets.
struct BandRow {
    double columnDivisor;
    double rowTerm;
    std::int64_t firstOffset;
};

BandRow RandomBandRow(std::size_t count, std::mt19937& random) {
    std::uniform_int_distribution<std::int64_t> halfSide(1, 100000);
    for (;;) {
        const std::int64_t halfWidth = std::max<std::int64_t>(halfSide(random), static_cast<std::int64_t>(8 * count));
        const std::int64_t halfHeight = halfSide(random);
        const std::int64_t dy = std::uniform_int_distribution<std::int64_t>(0, halfHeight)(random);
        const double columnDivisor = oval_fade::ColumnDivisor(halfWidth);
        const double rowTerm = oval_fade::RowTerm(dy, halfHeight);
        const oval_fade::RowSpans spans = oval_fade::FindRowSpans(columnDivisor, rowTerm, halfWidth);
        const std::int64_t room = spans.whiteFrom - spans.keptReach - static_cast<std::int64_t>(count);
        if (room >= 0) {
            const std::int64_t skip = std::uniform_int_distribution<std::int64_t>(0, room)(random);
            return {columnDivisor, rowTerm, spans.keptReach + skip};
        }
    }
}

// Kept spans waiting to be copied while the weights are computed: none, one
// or two, each at least a piece long.
struct WaitingCopies {
    std::vector<Source> sources;
    std::vector<GuardedRange> destinations;
    oval_fade::PendingCopies pending{};
};

WaitingCopies RandomWaitingCopies(std::mt19937& random) {
    WaitingCopies copies;
    std::uniform_int_distribution<std::size_t> length(oval_fade::kCopyPieceBytes, 5 * oval_fade::kCopyPieceBytes);
    std::uniform_int_distribution<std::size_t> offset(0, 63);
    const auto spans = static_cast<int>(random() % 3);
    copies.sources.reserve(2);
    copies.destinations.reserve(2);
    for (int s = 0; s < spans; ++s) {
        const std::size_t bytes = length(random);
        copies.sources.push_back(RandomSource(offset(random), bytes, random));
        copies.destinations.emplace_back(offset(random), bytes, random);
        oval_fade::AddPendingCopy(copies.pending,
                                  {copies.sources.back().Data(), copies.destinations.back().Data(), bytes});
    }
    return copies;
}

// A slice's storage with guards on either side that no kernel may write.
struct GuardedSlice {
    static constexpr std::size_t kGuardEntries = 48;
    static constexpr std::uint16_t kGuard = 0x5A5A;
    std::vector<std::uint16_t> entries;
    oval_fade::WeightSlice slice;

    explicit GuardedSlice(std::size_t count)
        : entries(kGuardEntries + oval_fade::SliceEntries(count) + kGuardEntries, kGuard),
          slice(oval_fade::SliceAt(entries.data() + kGuardEntries, count)) {}

    bool GuardsKept() const {
        const auto guard = [](std::uint16_t entry) { return entry == kGuard; };
        return std::all_of(entries.begin(), entries.begin() + kGuardEntries, guard) &&
               std::all_of(entries.end() - kGuardEntries, entries.end(), guard);
    }
};

void ExpectWeightsMatchPortable(const FadeKernels& kernels, std::size_t count, const BandRow& row,
                                std::mt19937& random) {
    SCOPED_TRACE(testing::Message() << count << " weights from offset " << row.firstOffset << " of a row with divisor "
                                    << row.columnDivisor << " and row term " << row.rowTerm);
    GuardedSlice expected(count);
    oval_fade::PendingCopies none{};
    oval_fade::kPortableKernels.weights(row.columnDivisor, row.rowTerm, row.firstOffset, expected.slice, none);

    GuardedSlice actual(count);
    WaitingCopies copies = RandomWaitingCopies(random);
    kernels.weights(row.columnDivisor, row.rowTerm, row.firstOffset, actual.slice, copies.pending);
    oval_fade::CopyPending(copies.pending);

    const oval_fade::WeightSlice& a = actual.slice;
    const oval_fade::WeightSlice& e = expected.slice;
    ASSERT_TRUE(std::equal(a.outward, a.outward + count, e.outward)) << "outward";
    ASSERT_TRUE(std::equal(a.inward, a.inward + count, e.inward)) << "inward";
    ASSERT_EQ(a.firstFull, e.firstFull);
    ASSERT_TRUE(actual.GuardsKept()) << "written outside the slice and its slack";
    for (std::size_t s = 0; s < copies.sources.size(); ++s) {
        GuardedRange& destination = copies.destinations[s];
        const std::size_t bytes = copies.sources[s].bytes.size() - copies.sources[s].offset;
        SCOPED_TRACE(testing::Message() << "copy of " << bytes << " bytes");
        ASSERT_EQ(std::memcmp(destination.Data(), copies.sources[s].Data(), bytes), 0) << "span " << s;
        ASSERT_EQ(destination.FirstChangeOutside(), "") << "span " << s;
    }
}

TEST_P(KernelTest, WeightsMatchThePortableWeights) {
    std::mt19937 random(24);
    for (std::size_t count : Lengths()) {
        if (count > static_cast<std::size_t>(oval_fade::kRowWeights)) {
            continue;
        }
        for (int trial = 0; trial < 40; ++trial) {
            ExpectWeightsMatchPortable(Kernels(), count, RandomBandRow(count, random), random);
        }
    }
}

// Offsets whose squares stop being exact doubles inside the run, at the
// row's outer end, where weights come full.
TEST_P(KernelTest, WeightsAcrossTheExactSquaresAndAtTheFullEnd) {
    std::mt19937 random(25);
    const std::int64_t halfWidth = 70000000;
    const double columnDivisor = oval_fade::ColumnDivisor(halfWidth);
    for (std::size_t count : {std::size_t{1}, std::size_t{9}, std::size_t{100}, std::size_t{2048}}) {
        const auto half = static_cast<std::int64_t>(count / 2);
        ExpectWeightsMatchPortable(Kernels(), count, {columnDivisor, 0.0, oval_fade::kExactSquareOffsets - half},
                                   random);
        const oval_fade::RowSpans spans = oval_fade::FindRowSpans(columnDivisor, 0.0, halfWidth);
        ExpectWeightsMatchPortable(
            Kernels(), count, {columnDivisor, 0.0, spans.whiteFrom - static_cast<std::int64_t>(count)}, random);
    }
    const oval_fade::RowSpans spans = oval_fade::FindRowSpans(oval_fade::ColumnDivisor(1000), 0.5, 1000);
    ExpectWeightsMatchPortable(Kernels(), 40, {oval_fade::ColumnDivisor(1000), 0.5, spans.whiteFrom - 40}, random);
}

OVAL_FADE_TEST_EVERY_PATH(KernelTest);

}  // namespace
