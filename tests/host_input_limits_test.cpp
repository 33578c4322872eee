// filter-host against inputs and arguments made to hurt or trip it: strict
// options, module arguments that are files, metadata carried as the input
// states it, and inputs whose size, headers or metadata would cost memory
// or time out of all proportion to the file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "image_fixtures.h"
#include "png_codec.h"
#include "program_runs.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::RunResult;
using test_support::ShellQuoted;

// Gives the tests below a private folder each, so files such as in.png and out.png from one test
// can't satisfy or spoil the checks of another. A test writes its inputs there, runs the real
// program through a shell, then judges it by exit code, error text and the files left behind.
class HostileInputTest : public testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "hostile_input_XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and
        // folder is set only after the directory exists.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    // Returns the full path, so a call can stand directly in an argument list.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        test_support::WriteBytes(Path(name), bytes);
        return Path(name);
    }

    // `before` runs in the shell first (a ulimit, a cd).
    RunResult Run(const std::vector<std::string>& arguments, const std::string& before = "") const {
        // With exec the program takes the shell's place, so limits, folder and environment set by
        // `before` apply to it directly. The semicolon starts the program even if `before` fails.
        std::string command = (before.empty() ? "" : before + "; exec ") + ShellQuoted(FILTER_HOST_PATH);
        for (const std::string& argument : arguments) {
            command += " " + ShellQuoted(argument);
        }
        return test_support::RunInShell(command, folder);
    }

    fs::path folder;
};

Bytes GoodPng() {
    return filter_host::EncodePng(test_support::RandomPicture(9, 7, 40));
}

TEST_F(HostileInputTest, NumbersAndValuesMustBeWrittenPlainly) {
    const std::string input = Write("in.png", GoodPng());
    const std::string output = Path("out.png");
    // The values are empty, padded with a space, signed, in exponent or hex form, or too large:
    // the twenty nines exceed even a 64-bit unsigned integer, which ends near 1.8e19.
    const std::vector<std::vector<std::string>> usages = {
        {"--module=", input, output},          {"--module", "", input, output},
        {"--threads", " 4", input, output},    {"--threads", "4 ", input, output},
        {"--threads=", input, output},         {"--threads", "+4", input, output},
        {"--quality", "+50", input, Path("out.jpg")}, {"--quality", "5e1", input, Path("out.jpg")},
        {"--png-compression", "-0", input, output},   {"-j", "+2", "-o", Path("o"), input},
        {"-j", "0x2", "-o", Path("o"), input},        {"--threads", "99999999999999999999", input, output},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(arguments);
        // Exit code 2 marks a usage error; a run that fails later, such as a module that can't be
        // loaded, ends with 1.
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

// An output whose extension names no format is refused before anything is
// read or loaded: a module that does not exist is not even looked at.
TEST_F(HostileInputTest, AnUnknownOutputExtensionIsAUsageErrorFoundFirst) {
    const std::string input = Write("in.png", GoodPng());
    const std::vector<std::vector<std::string>> usages = {
        {input, Path("out.gif")},
        {input, Path("out")},
        {"--module", Path("no-such-module.so"), input, Path("out.tiff")},
        {"-o", Path("faded"), input, Write("other.webp", GoodPng())},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find("unsupported output extension"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(Path("out.gif")));
        // The folder given to -o must not be created either, as the refusal comes before any
        // output is prepared.
        EXPECT_FALSE(fs::exists(Path("faded")));
    }
    // With --format the extension says nothing.
    const RunResult formatted = Run({"--format", "png", input, Path("out.gif")});
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
}

// The loader's own search would find a system library by its name alone and
// miss the module beside the user.
TEST_F(HostileInputTest, AModuleNamedWithoutAFolderIsAFileInTheCurrentFolder) {
    const std::string input = Write("in.png", GoodPng());
    const fs::path module(OVAL_FADE_MODULE_PATH);
    const RunResult here = Run({"--module", module.filename().string(), input, Path("out.png")},
                               "cd " + ShellQuoted(module.parent_path().string()));
    EXPECT_EQ(here.exitCode, 0) << here.err;
    EXPECT_TRUE(fs::exists(Path("out.png")));

    // A bare libc.so.6 is a name the system loader would find by itself. The './' in the expected
    // message shows that the name was tied to the current folder first.
    const RunResult system = Run({"--module", "libc.so.6", input, Path("other.png")});
    EXPECT_EQ(system.exitCode, 1);
    EXPECT_NE(system.err.find("cannot load module './libc.so.6'"), std::string::npos) << system.err;
    // The module's folder is now on the library path but is not the current one, so success here
    // would mean the loader had searched for the name.
    const RunResult searched = Run({"--module", module.filename().string(), input, Path("other.png")},
                                   "export LD_LIBRARY_PATH=" + ShellQuoted(module.parent_path().string()));
    EXPECT_EQ(searched.exitCode, 1) << "loaded through the library path";
    EXPECT_FALSE(fs::exists(Path("other.png")));
}

// The caller must make sure that bytes at to at + 3 exist. Widening before the shift matters: a
// byte would otherwise be promoted to signed int, and a high one shifted by 24 would reach the
// sign bit.
std::uint32_t LittleEndian32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A 3x2 24-bit bitmap stating `perMetre` across and down; bottom row first
// unless `topDown`, which takes it off the route that copies stored rows.
Bytes BitmapStating(std::uint32_t perMetre, bool topDown) {
    test_support::BmpFixture fixture;
    fixture.width = 3;
    // In a BMP a negative height means that the rows are stored top row first.
    fixture.height = topDown ? -2 : 2;
    // Three pixels of 3 bytes make 9, padded to a multiple of four: 12 bytes a row, two rows.
    fixture.pixels.assign(2 * 12, 0x5A);
    Bytes file = test_support::BuildBmpFixture(fixture);
    // Offsets 38 and 42 hold the horizontal and vertical pixels per metre, least significant byte
    // first: 3780 is 0x0EC4, stored as C4 0E 00 00.
    for (const std::size_t at : {std::size_t{38}, std::size_t{42}}) {
        for (std::size_t i = 0; i < 4; ++i) {
            file[at + i] = static_cast<std::uint8_t>(perMetre >> (8 * i));
        }
    }
    return file;
}

// BMP's 0 means "not known"; an output must not state a resolution the
// input never had.
TEST_F(HostileInputTest, ABitmapStatesTheResolutionTheInputStatedOrNone) {
    filter_host::RgbImage withoutResolution = test_support::RandomPicture(3, 2, 41);
    const struct {
        const char* name;
        Bytes input;
        // Pixels per metre, which is dpi / 0.0254 rounded: 96 gives 3780 and 300 gives 11811.
        std::uint32_t expected;
    } cases[] = {
        {"stored rows, unknown", BitmapStating(0, false), 0},
        {"stored rows, 96 dpi", BitmapStating(3780, false), 3780},
        {"top-down rows, unknown", BitmapStating(0, true), 0},
        {"top-down rows, 300 dpi", BitmapStating(11811, true), 11811},
        {"PNG without pHYs", filter_host::EncodePng(withoutResolution), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The extension .bin names no format, so one name serves both the bitmaps and the PNG.
        const std::string input = Write("in.bin", test.input);
        const RunResult result = Run({input, Path("out.bmp")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Bytes output = test_support::ReadBytes(Path("out.bmp"));
        // 54 bytes are the 14-byte file header and the 40-byte info header; a shorter output must
        // stop the test before the reads at 38 and 42.
        ASSERT_GE(output.size(), 54u);
        EXPECT_EQ(LittleEndian32(output, 38), test.expected);
        EXPECT_EQ(LittleEndian32(output, 42), test.expected);
    }
}

// The comments a JPEG holds, walked marker by marker up to the scan.
std::vector<std::string> JpegComments(const Bytes& jpeg) {
    std::vector<std::string> comments;
    // Starts after the two-byte start marker and needs four readable bytes for marker and length.
    // It stops at 0xDA, the start of scan, because the compressed data after it isn't divided into
    // segments with lengths.
    for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
        // The length is big-endian and counts its own two bytes. For "made by hand", 12
        // characters, it is 14: with the marker at 2 the text spans 6 up to 18, and the next
        // marker is at 18.
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (jpeg[at + 1] == 0xFE && at + 2 + length <= jpeg.size()) {
            comments.emplace_back(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        }
        at += 2 + length;
    }
    return comments;
}

TEST_F(HostileInputTest, ACommentIsOneWhateverTheCaseOfItsKeyword) {
    const struct {
        const char* keyword;
        // "Commentary" is there to show that the whole keyword must match, not just its beginning.
        bool comment;
    } cases[] = {{"Comment", true}, {"comment", true}, {"COMMENT", true}, {"Commentary", false}, {"Title", false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.keyword);
        filter_host::RgbImage picture = test_support::RandomPicture(8, 8, 42);
        picture.metadata.texts.push_back({test.keyword, "made by hand", false});
        const std::string input = Write("in.png", filter_host::EncodePng(picture));
        const RunResult result = Run({input, Path("out.jpg")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<std::string> comments = JpegComments(test_support::ReadBytes(Path("out.jpg")));
        EXPECT_EQ(comments, test.comment ? std::vector<std::string>{"made by hand"} : std::vector<std::string>{});
        // Compares two truths: the message about dropped text must be absent for a comment and
        // present for other keywords, so "Title" passes only if the message was printed.
        EXPECT_EQ(result.err.find("text other than comments") == std::string::npos, test.comment) << result.err;
    }
}

}  // namespace
