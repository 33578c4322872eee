// Every PNG of the public test pictures that Debian's Go sources ship (the
// PngSuite, and the image package's own pictures, damaged ones among them)
// through our reader and through libpng: the same pixels, or a refusal by
// both. Files where the verdicts differ would be listed with the reason, as
// are the damaged ones both must refuse; each listed verdict must hold, so
// the lists cannot go stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libpng_codec.h"
#include "png_codec.h"
#include "worker_pool.h"

namespace {

namespace fs = std::filesystem;
using filter_host::ImageError;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

// Debian's golang-1.19-src; the folders hold 54 PNG files between them.
const char* const kSuiteFolders[] = {
    PNG_SUITE_ROOT "/src/image/png/testdata/pngsuite",
    PNG_SUITE_ROOT "/src/image/png/testdata",
    PNG_SUITE_ROOT "/src/image/testdata",
};
constexpr std::size_t kFewestSuiteFiles = 54;

enum class Verdict { BothRead, BothRefuse, OnlyLibpngReads, OnlyOursReads };

// Where a file's verdicts differ, and why. Everything else must be read by
// both to the same pixels or refused by both.
struct KnownDifference {
    const char* file;
    Verdict verdict;
    const char* why;
};

// None at present: libpng's reader as the host configures it refuses a file
// without IEND and reads out-of-palette indices as black, as ours does.
const std::vector<KnownDifference> kKnownDifferences = {};

// The suite's damaged files, which libpng refuses and so must we.
const KnownDifference kDamagedFiles[] = {
    {"invalid-crc32.png", Verdict::BothRefuse, "the header chunk's CRC does not match"},
    {"invalid-noend.png", Verdict::BothRefuse, "the file stops after its image data, with no IEND"},
    {"invalid-trunc.png", Verdict::BothRefuse, "the file stops inside its image data"},
    {"invalid-zlib.png", Verdict::BothRefuse, "the zlib stream is damaged"},
};

Bytes ReadFile(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(input), {});
}

std::vector<fs::path> SuiteFiles() {
    std::vector<fs::path> files;
    for (const char* folder : kSuiteFolders) {
        if (!fs::is_directory(folder)) {
            ADD_FAILURE() << folder << " is missing: install golang-1.19-src (scripts/install-dependencies.sh)";
            continue;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".png") {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Readings {
    bool oursRead = false;
    bool libpngRead = false;
    RgbImage ours;
    RgbImage libpng;
    std::string ourRefusal;
};

Readings ReadBothWays(const Bytes& file, filter_host::WorkerPool* workers) {
    Readings readings;
    try {
        readings.ours = filter_host::ReadPng(file.data(), file.size(), {}, workers);
        readings.oursRead = true;
    } catch (const ImageError& error) {
        readings.ourRefusal = error.what();
    }
    try {
        readings.libpng = test_support::ReadPngWithLibpng(file.data(), file.size());
        readings.libpngRead = true;
    } catch (const ImageError&) {
    }
    return readings;
}

Verdict VerdictOf(const Readings& readings) {
    if (readings.oursRead && readings.libpngRead) {
        return Verdict::BothRead;
    }
    if (readings.oursRead) {
        return Verdict::OnlyOursReads;
    }
    return readings.libpngRead ? Verdict::OnlyLibpngReads : Verdict::BothRefuse;
}

std::map<std::string, Verdict> ExpectedDifferences() {
    std::map<std::string, Verdict> expected;
    for (const KnownDifference& difference : kKnownDifferences) {
        expected[difference.file] = difference.verdict;
    }
    for (const KnownDifference& damaged : kDamagedFiles) {
        expected[damaged.file] = damaged.verdict;
    }
    return expected;
}

void ExpectSamePixels(const Readings& readings) {
    EXPECT_EQ(readings.ours.width, readings.libpng.width);
    EXPECT_EQ(readings.ours.height, readings.libpng.height);
    EXPECT_EQ(readings.ours.grayscale, readings.libpng.grayscale);
    EXPECT_TRUE(readings.ours.pixels == readings.libpng.pixels) << "the pixels differ";
}

void CheckEverySuiteFile(filter_host::WorkerPool* workers) {
    const std::vector<fs::path> files = SuiteFiles();
    ASSERT_GE(files.size(), kFewestSuiteFiles);
    const std::map<std::string, Verdict> expected = ExpectedDifferences();
    std::size_t differencesSeen = 0;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const Readings readings = ReadBothWays(ReadFile(path), workers);
        const auto known = expected.find(path.filename().string());
        const Verdict verdict = VerdictOf(readings);
        if (known != expected.end()) {
            EXPECT_EQ(verdict, known->second) << "a listed difference no longer holds";
            if (verdict == known->second) {
                ++differencesSeen;
            }
            continue;
        }
        EXPECT_TRUE(verdict == Verdict::BothRead || verdict == Verdict::BothRefuse)
            << "libpng " << (readings.libpngRead ? "reads" : "refuses") << " it, ours "
            << (readings.oursRead ? "reads" : "refuses: " + readings.ourRefusal);
        if (verdict == Verdict::BothRead) {
            ExpectSamePixels(readings);
        }
    }
    EXPECT_EQ(differencesSeen, expected.size()) << "a listed file is missing from the suite";
}

TEST(PngSuite, EveryFileReadsToLibpngsPixelsOrIsRefusedByBoth) {
    CheckEverySuiteFile(nullptr);
}

TEST(PngSuite, EveryFileReadsAlikeOnManyThreads) {
    filter_host::WorkerPool pool(4);
    CheckEverySuiteFile(&pool);
}

}  // namespace
