// The built filter-host program, run as a user runs it: the faded files hold
// the reference's result on the decoded pixels, batches run in parallel, and
// every bad input fails cleanly, naming the file and leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "bad_runs.h"
#include "bmp_codec.h"
#include "image_files.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "orientation.h"
#include "oval_fade_reference.h"
#include "png_codec.h"
#include "program_runs.h"
#include "scratch_folder_test.h"

namespace {

namespace fs = std::filesystem;
using filter_host::RgbImage;
using test_support::Bytes;
using test_support::ReadBytes;
using test_support::RunResult;
using test_support::ShellQuoted;
using test_support::Snapshot;
using test_support::WriteBytes;

// An even height, so the oval's centre row sits off the middle and a picture
// handed over upside down gives different pixels; an odd width, so rows
// carry padding.
RgbImage TestPicture(std::uint32_t seed, std::int32_t width = 37, std::int32_t height = 24) {
    // The seed comes first here so that a test can vary it and keep the default size. A row of 37
    // pixels takes 111 bytes, which a bitmap pads to 112.
    return test_support::RandomPicture(width, height, seed);
}

// The reference effect on the bottom-first buffer, as the module must see it.
RgbImage ReferenceFaded(RgbImage image) {
    // Source and destination are the same buffer, so the fade runs in place. The image arrived by
    // value, which leaves the caller's picture untouched for further comparisons.
    reference::Fade(image.width, image.height, image.pixels.data(), image.pixels.data());
    return image;
}

// Adds to the scratch folder a way to start the built program through a shell, so that tests see
// its exit code, standard output and standard error as a user would.
class FilterHostTest : public test_support::ScratchFolderTest {
public:
    // `limits` runs in the shell first, e.g. a ulimit for the program;
    // `standardInput` is the file the program reads as its standard input.
    RunResult Run(const std::vector<std::string>& arguments, const std::string& limits = "",
                  const std::string& standardInput = "/dev/null") const {
        // The limits stay unquoted because the shell has to carry them out, giving for instance
        // "ulimit -f 64; exec" before the quoted program path. The exec replaces the shell, so the
        // limited process is the program itself and its exit status comes back directly.
        std::string command = (limits.empty() ? "" : limits + "; exec ") + ShellQuoted(FILTER_HOST_PATH);
        for (const std::string& argument : arguments) {
            command += " " + ShellQuoted(argument);
        }
        return test_support::RunInShell(command, folder, standardInput);
    }
};

// Reads a file back through the host's own decoder. Where both the input and the output of a run
// pass through it, whatever a lossy format changed in the input is part of both sides of the
// comparison.
RgbImage Decoded(const std::string& path) {
    return filter_host::ReadImageFile(path);
}

TEST_F(FilterHostTest, FadedPngBmpAndJpegMatchTheReferenceOnTheirDecodedPixels) {
    const RgbImage picture = TestPicture(1);
    struct Case {
        const char* name;
        Bytes file;
        const char* output;
    };
    // Both JPEG inputs are written to PNG or BMP, which are lossless, so the faded pixels can be
    // compared exactly. A JPEG output would change them once more.
    const std::vector<Case> cases = {
        {"in.png", filter_host::EncodePng(picture), "png-out.png"},
        {"in.bmp", filter_host::EncodeBmp(picture), "bmp-out.bmp"},
        {"in.jpg", filter_host::EncodeJpeg(picture), "jpeg-out.png"},
        {"in-progressive.jpg", filter_host::EncodeJpeg(picture, {80, true}), "progressive-out.bmp"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string input = Write(testCase.name, testCase.file);
        const RunResult result = Run({input, Path(testCase.output).string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const RgbImage faded = Decoded(Path(testCase.output).string());
        // The sizes are checked before the pixels because the pixel buffer alone does not tell a
        // 37 by 24 picture from a 24 by 37 one.
        ASSERT_EQ(faded.width, picture.width);
        ASSERT_EQ(faded.height, picture.height);
        // The expectation starts from the decoded input and not from `picture`, since JPEG
        // compression has already altered the pixels the program gets to see. Comparing inside
        // EXPECT_TRUE keeps a failure from printing whole pixel buffers.
        EXPECT_TRUE(faded.pixels == ReferenceFaded(Decoded(input)).pixels);
    }
}

TEST_F(FilterHostTest, PngAndBmpOfOnePictureGiveTheSameFile) {
    const RgbImage picture = TestPicture(2, 64, 48);
    const std::string png = Write("picture.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("picture.bmp", filter_host::EncodeBmp(picture));
    ASSERT_EQ(Run({png, Path("from-png.bmp").string()}).exitCode, 0);
    ASSERT_EQ(Run({bmp, Path("from-bmp.bmp").string()}).exitCode, 0);
    const Bytes fromPng = ReadBytes(Path("from-png.bmp"));
    // Two empty files would compare equal, so the comparison below proves something only once
    // there is content.
    EXPECT_FALSE(fromPng.empty());
    EXPECT_TRUE(fromPng == ReadBytes(Path("from-bmp.bmp")));
    EXPECT_TRUE(Decoded(Path("from-png.bmp").string()).pixels == ReferenceFaded(picture).pixels);
}

TEST_F(FilterHostTest, OutputMayBeTheInput) {
    const RgbImage picture = TestPicture(3);
    const std::string file = Write("same.png", filter_host::EncodePng(picture));
    const RunResult result = Run({file, file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The input has been overwritten by now, so the expectation must come from the picture in
    // memory. That is exact because PNG is lossless.
    EXPECT_TRUE(Decoded(file).pixels == ReferenceFaded(picture).pixels);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"same.png"}) << "no temporary file is left";
}

TEST_F(FilterHostTest, BatchFadesEveryFileWithParallelWorkers) {
    fs::create_directory(Path("out"));
    // These four words come before the inputs, so input number i is `arguments[4 + i]`; the check
    // after the run relies on that offset.
    std::vector<std::string> arguments = {"-j", "3", "-o", Path("out").string()};
    std::vector<RgbImage> pictures;
    // Seven files for three workers make the workers take more than one round. The widths 20 to 26
    // and the separate seeds make every picture different, so an output written under another
    // input's name is noticed. They also cover each row padding: 60, 63, 66 and 69 bytes need 0,
    // 1, 2 and 3 more.
    for (std::uint32_t i = 0; i < 7; ++i) {
        pictures.push_back(TestPicture(10 + i, 20 + static_cast<std::int32_t>(i), 30));
        const std::string name = "batch" + std::to_string(i) + (i % 2 == 0 ? ".png" : ".bmp");
        arguments.push_back(Write(name, i % 2 == 0 ? filter_host::EncodePng(pictures.back())
                                                   : filter_host::EncodeBmp(pictures.back())));
    }
    const RunResult result = Run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "") << "no progress bar when stderr is not a terminal";
    for (std::uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // A batch output keeps its input's file name and changes only the folder: the input at
        // `arguments[6]`, batch2.png, is expected as out/batch2.png.
        const fs::path output = Path("out") / fs::path(arguments[4 + i]).filename();
        EXPECT_TRUE(Decoded(output.string()).pixels == ReferenceFaded(pictures[i]).pixels);
    }
    // An exact count shows that nothing besides the seven outputs stayed in the folder.
    EXPECT_EQ(Listing(Path("out")).size(), 7u);
}

TEST_F(FilterHostTest, BatchReportsEachFailureAndFinishesTheRest) {
    const RgbImage picture = TestPicture(4);
    const std::string good1 = Write("good1.png", filter_host::EncodePng(picture));
    // The three bad files break at different points: text under a PNG name, a bitmap signature
    // with nothing after it, and an empty file.
    const std::string bad1 = Write("bad1.png", Bytes{'n', 'o', 'p', 'e'});
    const std::string bad2 = Write("bad2.bmp", Bytes{'B', 'M'});
    const std::string good2 = Write("good2.bmp", filter_host::EncodeBmp(picture));
    const std::string bad3 = Write("bad3.jpg", Bytes{});
    const std::string good3 = Write("good3.png", filter_host::EncodePng(picture));
    // One worker meets every failure itself; three meet them at once.
    for (const char* workers : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + workers);
        const fs::path out = Path(std::string("out") + workers);
        // Each run gets a folder of its own, so outputs of the first run cannot make the second
        // one pass.
        fs::create_directory(out);
        // A bad file comes first and a good one last, with the others alternating, so a batch that
        // stopped at any of the failures would miss at least good3.png.
        const RunResult result = Run({"-j", workers, "-o", out.string(), bad1, good1, bad2, good2, bad3, good3});
        EXPECT_EQ(result.exitCode, 1) << "any number of failures exits with 1";
        for (const std::string& bad : {bad1, bad2, bad3}) {
            EXPECT_NE(result.err.find(bad), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.err.find(good1), std::string::npos) << result.err;
        // The exact listing also rules out empty or partial outputs under the names of the failed
        // inputs.
        EXPECT_EQ(Listing(out), (std::vector<std::string>{"good1.png", "good2.bmp", "good3.png"}));
        for (const char* good : {"good1.png", "good2.bmp", "good3.png"}) {
            EXPECT_TRUE(Decoded((out / good).string()).pixels == ReferenceFaded(picture).pixels) << good;
        }
    }
}

// Bitmaps stored the way filters take their pixels are faded where they lie
// in a copy of the file; others are read. Either way the output is the
// plain bitmap of the faded picture, with zero padding.
TEST_F(FilterHostTest, BitmapsOfEveryLayoutFadeToThePlainBitmapOfTheResult) {
    const RgbImage picture = TestPicture(21, 45, 30);
    const Bytes expected = filter_host::EncodeBmp(ReferenceFaded(picture));
    const auto storedRows = [&picture](std::uint32_t bits, bool topDown) {
        Bytes rows;
        // Bitmap rows are rounded up to whole groups of 4 bytes. For 45 pixels, 24 bits give (1080
        // + 31) / 32 * 4 = 136 bytes, of which 135 are pixels; 32 bits give 180 with no padding.
        const std::size_t rowBytes = (static_cast<std::size_t>(picture.width) * bits + 31) / 32 * 4;
        for (std::int32_t y = 0; y < picture.height; ++y) {
            const std::uint8_t* row = topDown ? picture.TopDownRow(y) : picture.BottomUpRow(y);
            Bytes stored(rowBytes, 0xA5);  // padding that must not reach the output
            for (std::int32_t x = 0; x < picture.width; ++x) {
                // Three colour bytes are copied at a stride of 3 or 4 bytes. At 32 bits, pixel 2
                // fills bytes 8 to 10 and byte 11 keeps 0xA5, so the unused fourth byte must not
                // reach the output either.
                std::copy(row + 3 * x, row + 3 * x + 3, stored.data() + (bits / 8) * static_cast<std::size_t>(x));
            }
            rows.insert(rows.end(), stored.begin(), stored.end());
        }
        return rows;
    };
    struct Case {
        const char* name;
        std::uint32_t headerSize;
        std::uint32_t bits;
        bool topDown;
        std::size_t gapBeforePixels;
    };
    const std::vector<Case> cases = {
        {"plain", 40, 24, false, 0},
        {"V5 header, pixels further on", 124, 24, false, 10},
        {"top-down", 40, 24, true, 0},
        {"32-bit", 40, 32, false, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test_support::BmpFixture fixture;
        fixture.headerSize = test.headerSize;
        fixture.width = picture.width;
        // A negative height is how a bitmap says that its first stored row is the top one.
        // `storedRows` gets the same flag, so the header and the row order agree.
        fixture.height = test.topDown ? -picture.height : picture.height;
        fixture.bitsPerPixel = test.bits;
        // The palette only serves as filler here, as a 24-bit bitmap needs none. Its 10 bytes of
        // 0x5A move the pixels away from the end of the header, so a reader has to go by the
        // stored pixel offset.
        fixture.palette.assign(test.gapBeforePixels, 0x5A);
        fixture.pixels = storedRows(test.bits, test.topDown);
        // The in-place run of the previous case has replaced in.bmp with a plain bitmap, so the
        // file is written afresh for each layout.
        const std::string input = Write("in.bmp", test_support::BuildBmpFixture(fixture));
        const RunResult result = Run({input, Path("out.bmp").string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(ReadBytes(Path("out.bmp")) == expected);
        // This has to come after the run with a separate output, because it overwrites the input
        // that run needs.
        ASSERT_EQ(Run({input, input}).exitCode, 0);
        EXPECT_TRUE(ReadBytes(input) == expected) << "in place";
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in.bmp", "out.bmp"}));
    }
}

TEST_F(FilterHostTest, InfoPrintsTheIdAndEachIdListEntry) {
    const RunResult result = Run({"--info"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The number holds the letters with the first one in the lowest byte: 0x43 is C, 0x4E is N,
    // 0x54 is T and 0x53 is S.
    EXPECT_NE(result.out.find("0x53544E43 \"CNTS\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("entry: CNTS\n"), std::string::npos) << result.out;
}

TEST_F(FilterHostTest, HelpAndVersionSucceed) {
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("alpha"), std::string::npos) << "help says that alpha is dropped";
    const RunResult version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the text begins with the program's name.
    EXPECT_EQ(version.out.rfind("filter-host ", 0), 0u) << version.out;
}

TEST_F(FilterHostTest, UsageErrorsExitWithTwo) {
    // None of the named files is created, so exit code 2 instead of 1 shows that the arguments are
    // refused before a missing input is reported. Two entries are refused because outputs would
    // collide: x/a.png and y/a.png both lead to out/a.png, and with the format set to PNG, a.png
    // and a.jpg both become a.png.
    const std::vector<std::vector<std::string>> usages = {
        {}, {"only-input.png"}, {"a.png", "b.png", "c.png"}, {"--bogus", "a.png", "b.png"},
        {"-j", "0", "-o", "out", "a.png"}, {"-o", "out"}, {"--module"}, {"-j", "2", "a.png", "b.png"},
        {"-o", "out", "x/a.png", "y/a.png"}, {"a.png", "-"}, {"-o", "out", "-"}, {"--quality", "0", "a.png", "b.jpg"},
        {"--sampling", "411", "a.png", "b.jpg"}, {"--png-compression", "10", "a.png", "b.png"},
        {"--format", "gif", "a.png", "b.png"}, {"--info", "--quality", "50"}, {"--strip", "--auto-orient", "a.png", "b.png"}, {"--format=png", "-o", "out", "a.png", "b.bmp", "a.jpg"},
        // One past each end of each range.
        {"--quality", "101", "a.png", "b.jpg"}, {"--png-compression", "10", "a.png", "b.png"},
        {"--threads", "0", "a.png", "b.png"}, {"--threads", "1025", "a.png", "b.png"},
        {"-j", "1025", "-o", "out", "a.png"},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

TEST_F(FilterHostTest, BadInputsFailNamingTheFileAndLeaveEverythingAsItWas) {
    const test_support::BadRunPlace place{folder, TEXT_FILE_PATH, NO_FACTORY_MODULE_PATH, NULL_FACTORY_MODULE_PATH};
    for (const test_support::BadRun& bad : test_support::BadRuns()) {
        SCOPED_TRACE(bad.name);
        // Filled in by `prepare` with the text that the error message has to contain for this
        // case.
        std::string named;
        const std::vector<std::string> arguments = bad.prepare(place, named);
        // The snapshot is taken after `prepare` has set up its files and before the program
        // starts, so a difference afterwards can only come from the run.
        const auto before = Snapshot(folder);
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(bad.advice), std::string::npos) << result.err;
        EXPECT_TRUE(Snapshot(folder) == before) << "a file was written, removed or changed";
        // Clears the folder so that the next case starts without this one's files.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    }
}

// Runs filter-host with `arguments` as a user whom the permissions bind:
// this one, or when this is root, the unprivileged "nobody" (65534), set in
// the child before filter-host starts. Its standard error is caught.
RunResult RunUnprivileged(const fs::path& scratch, const std::vector<std::string>& arguments) {
    const fs::path errors = scratch / "unprivileged-stderr.txt";
    // The argument pointers are built before the fork, which leaves the child with little more
    // than system calls to make. They point into `arguments`, which outlives the call, and execv
    // does not modify the strings in spite of the non-const type.
    std::vector<char*> argv = {const_cast<char*>(FILTER_HOST_PATH)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The parent opens this file with its own rights, so the child can write to it after giving
    // them up. The close-on-exec flag does not carry over to the copies dup2 makes, so the program
    // inherits the standard streams but not these two descriptors.
    const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    RunResult result;
    if (errorFile < 0 || nothing < 0) {
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        const bool standardStreams = dup2(nothing, STDIN_FILENO) >= 0 && dup2(nothing, STDOUT_FILENO) >= 0 &&
                                     dup2(errorFile, STDERR_FILENO) >= 0;
        // The order matters: groups first, then the group id, then the user id, because once the
        // user id is gone the process may no longer change the other two. A process that is not
        // root skips all of it.
        const bool unprivileged = geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
                                                    setuid(kNobody) == 0 && geteuid() == kNobody);
        if (standardStreams && unprivileged) {
            execv(FILTER_HOST_PATH, argv.data());
        }
        // Reached when the setup or execv failed. Leaving through _exit keeps the child from
        // running the test program's exit handlers and flushing its copied output buffers; 125
        // cannot be mistaken for the program's own 1 or 2.
        _exit(125);
    }
    close(errorFile);
    close(nothing);
    int status = 0;
    // The exit code is taken only from a normal exit. A failed fork or a child ended by a signal
    // leaves the result's default.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    // Read after the child has ended, so the text is complete. The file is then removed to leave
    // the scratch folder as it was.
    result.err = test_support::ReadText(errors);
    fs::remove(errors);
    return result;
}

// Permissions bind root too little to test them as root, so that the child
// runs as nobody then: the folder is root's, and read-only to everyone.
TEST_F(FilterHostTest, ReadOnlyOutputFolderFailsCleanly) {
    const std::string input = Write("good.png", filter_host::EncodePng(TestPicture(8)));
    // Other users need read and search rights on the scratch folder, or "nobody" could not even
    // reach the input and the run would fail for another reason.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // The input is made readable to everyone, so the only thing left to fail is the output.
    fs::permissions(input, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    fs::create_directory(Path("locked"));
    fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
        // Set in this process because execv hands its environment on to the child. Both ways of
        // making temporary files must report the same error.
        ASSERT_EQ(setenv("FILTER_HOST_NAMED_TEMPORARIES", named ? "1" : "0", 1), 0);
        const std::string output = (Path("locked") / "out.png").string();
        const RunResult result = RunUnprivileged(folder, {input, output});
        // Removed at once, before the checks, so that the setting does not reach later runs.
        unsetenv("FILTER_HOST_NAMED_TEMPORARIES");
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("cannot write '" + output + "': Permission denied"), std::string::npos)
            << result.err;
        EXPECT_TRUE(Listing(Path("locked")).empty());
    }
}

// The luma's sampling factors of a JPEG, from its frame header: 0x11 for
// 4:4:4, 0x21 for 4:2:2, 0x22 for 4:2:0; 0 when there is none.
int LumaSampling(const Bytes& jpeg) {
    // Starts behind the two-byte start marker and steps from segment to segment. A length counts
    // its own two bytes but not the two of the marker, so a segment at 2 with length 16 is
    // followed by one at 20. Even a length of 0 moves on by 2, so the loop ends on damaged data as
    // well.
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at] != 0xFF) {
            return 0;
        }
        const int marker = jpeg[at + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        // 0xC0 starts a baseline frame and 0xC2 a progressive one. After the marker and length
        // come one byte of precision, two each of height and width, and the component count at
        // offset 9. The first component follows with its id at 10 and its sampling factors at 11,
        // the horizontal one in the high four bits.
        if ((marker == 0xC0 || marker == 0xC2) && at + 11 < jpeg.size()) {
            return jpeg[at + 11];
        }
        at += 2 + length;
    }
    return 0;
}

TEST_F(FilterHostTest, JpegQualityAndSamplingAreTheUsersToChoose) {
    const RgbImage picture = TestPicture(30, 96, 64);
    const std::string input = Write("in.bmp", filter_host::EncodeBmp(picture));
    struct Case {
        std::vector<std::string> options;
        int sampling;
    };
    // The first two entries must stay in place, because the size comparison at the end refers to
    // them by index. With no sampling option the quality decides, 89 giving 4:2:0 and 90 giving
    // 4:4:4; an explicit sampling wins over that, as quality 60 with 444 shows.
    const std::vector<Case> cases = {
        {{}, 0x11},
        {{"--quality", "60"}, 0x22},
        {{"--quality=60", "--sampling=444"}, 0x11},
        {{"--sampling", "422"}, 0x21},
        {{"--sampling", "420"}, 0x22},
        // The ends of the quality's range, and the threshold of its sampling.
        {{"--quality", "1"}, 0x22},
        {{"--quality", "89"}, 0x22},
        {{"--quality", "90"}, 0x11},
        {{"--quality", "100"}, 0x11},
    };
    std::vector<std::size_t> sizes;
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.options));
        std::vector<std::string> arguments = test.options;
        // The options go first, then input and output. Each round overwrites out.jpg, so its bytes
        // are read before the next one.
        arguments.insert(arguments.end(), {input, Path("out.jpg").string()});
        ASSERT_EQ(Run(arguments).exitCode, 0);
        const Bytes jpeg = ReadBytes(Path("out.jpg"));
        EXPECT_EQ(LumaSampling(jpeg), test.sampling);
        sizes.push_back(jpeg.size());
    }
    EXPECT_LT(sizes[1], sizes[0] / 2) << "quality 60 with 4:2:0 is far smaller than quality 92 with 4:4:4";
}

TEST_F(FilterHostTest, PngCompressionLevelChangesTheSizeNotThePixels) {
    const RgbImage picture = TestPicture(31, 80, 60);
    const std::string input = Write("in.bmp", filter_host::EncodeBmp(picture));
    ASSERT_EQ(Run({"--png-compression", "0", input, Path("stored.png").string()}).exitCode, 0);
    ASSERT_EQ(Run({"--png-compression=9", input, Path("smallest.png").string()}).exitCode, 0);
    // The raw pixels take 3 * 80 * 60 = 14400 bytes. Stored without compression they also carry a
    // filter byte for each row and the chunk headers, so the file must be strictly larger.
    EXPECT_GT(ReadBytes(Path("stored.png")).size(), 3 * 80 * 60u) << "level 0 stores the rows";
    for (const char* name : {"stored.png", "smallest.png"}) {
        EXPECT_TRUE(Decoded(Path(name).string()).pixels == ReferenceFaded(picture).pixels) << name;
    }
}

TEST_F(FilterHostTest, FormatNamesWhatIsWrittenAndRenamesBatchOutputs) {
    const RgbImage picture = TestPicture(32);
    const std::string png = Write("a.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("b.bmp", filter_host::EncodeBmp(picture));
    fs::create_directory(Path("out"));
    ASSERT_EQ(Run({"--format", "bmp", "-o", Path("out").string(), png, bmp}).exitCode, 0);
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"a.bmp", "b.bmp"}));
    // With a single output the name stays as the user gave it, and the format option wins over the
    // extension: named.png holds a JPEG. Only a batch, which makes up its own output names,
    // changes the extension.
    ASSERT_EQ(Run({"--format", "jpg", png, Path("named.png").string()}).exitCode, 0);
    const Bytes named = ReadBytes(Path("named.png"));
    EXPECT_EQ(filter_host::DetectFormat(named.data(), named.size()), filter_host::ImageFormat::Jpeg);
    for (const char* name : {"a.bmp", "b.bmp"}) {
        EXPECT_TRUE(Decoded((Path("out") / name).string()).pixels == ReferenceFaded(picture).pixels) << name;
    }
}

TEST_F(FilterHostTest, DashReadsStandardInputAndWritesStandardOutput) {
    const RgbImage picture = TestPicture(33);
    const RgbImage faded = ReferenceFaded(picture);
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    for (const std::string& input : {bmp, png}) {
        SCOPED_TRACE(input);
        // Standard output has no extension to take a format from, so the format must be given. The
        // run below that writes to a named file does without, as .bmp decides there.
        const RunResult piped = Run({"--format", "png", "-", "-"}, "", input);
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        const Bytes out(piped.out.begin(), piped.out.end());
        EXPECT_TRUE(filter_host::DecodeImage(out.data(), out.size()).pixels == faded.pixels);
        ASSERT_EQ(Run({"-", Path("from-stdin.bmp").string()}, "", input).exitCode, 0);
        EXPECT_TRUE(ReadBytes(Path("from-stdin.bmp")) == filter_host::EncodeBmp(faded));
        const RunResult toStdout = Run({"--format=bmp", input, "-"});
        ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
        EXPECT_TRUE(Bytes(toStdout.out.begin(), toStdout.out.end()) == filter_host::EncodeBmp(faded));
    }
    // Run's default standard input is /dev/null, so the program reads an empty image. There is no
    // path to report, hence the message has to name the stream instead.
    const RunResult empty = Run({"-", Path("never.png").string()});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_NE(empty.err.find("standard input"), std::string::npos) << empty.err;
    EXPECT_FALSE(fs::exists(Path("never.png")));
}

// Components of a JPEG, from its frame header; 0 when there is none.
int JpegComponents(const Bytes& jpeg) {
    // The same walk over the segments as in `LumaSampling`, but it stops at offset 9 of the frame
    // header, where the number of components is stored: 1 for grayscale, 3 for colour.
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        const int marker = jpeg[at + 1];
        if ((marker == 0xC0 || marker == 0xC2) && at + 9 < jpeg.size()) {
            return jpeg[at + 9];
        }
        at += 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return 0;
}

TEST_F(FilterHostTest, GrayscaleStaysGrayscaleWhereTheFormatHasIt) {
    test_support::PngFixture gray;
    gray.width = 30;
    gray.height = 20;
    gray.colorType = 0;  // PNG_COLOR_TYPE_GRAY
    for (std::int32_t y = 0; y < gray.height; ++y) {
        gray.rows.emplace_back();
        for (std::int32_t x = 0; x < gray.width; ++x) {
            // The values vary along both axes and wrap at 256, so a shifted or flipped picture
            // does not pass: at x = 29 and y = 19 the sum 450 becomes 194.
            gray.rows.back().push_back(static_cast<std::uint32_t>((x * 7 + y * 13) % 256));
        }
    }
    const std::string png = Write("gray.png", test_support::EncodePngFixture(gray));
    const RgbImage expected = ReferenceFaded(Decoded(png));
    ASSERT_EQ(Run({png, Path("out.png").string()}).exitCode, 0);
    const Bytes grayPng = ReadBytes(Path("out.png"));
    // Guards the index below. Byte 25 of a PNG is the colour type: 8 bytes of signature, 4 of
    // length, 4 of chunk type, 4 each of width and height and 1 of bit depth come before it.
    ASSERT_GT(grayPng.size(), 25u);
    EXPECT_EQ(grayPng[25], 0) << "a grayscale PNG";
    EXPECT_TRUE(Decoded(Path("out.png").string()).pixels == expected.pixels);
    ASSERT_EQ(Run({png, Path("out.jpg").string()}).exitCode, 0);
    EXPECT_EQ(JpegComponents(ReadBytes(Path("out.jpg"))), 1) << "a grayscale JPEG";
    ASSERT_EQ(Run({png, Path("out.bmp").string()}).exitCode, 0);
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == filter_host::EncodeBmp(expected)) << "BMP has no grayscale";

    test_support::JpegFixture grayJpeg;
    grayJpeg.width = 32;
    grayJpeg.height = 16;
    grayJpeg.components = 1;
    grayJpeg.colorSpace = 1;  // JCS_GRAYSCALE
    grayJpeg.samples.assign(32 * 16, 90);
    const std::string jpeg = Write("gray.jpg", test_support::EncodeJpegFixture(grayJpeg));
    ASSERT_EQ(Run({jpeg, Path("from-jpeg.jpg").string()}).exitCode, 0);
    EXPECT_EQ(JpegComponents(ReadBytes(Path("from-jpeg.jpg"))), 1);
    ASSERT_EQ(Run({jpeg, Path("from-jpeg.png").string()}).exitCode, 0);
    EXPECT_EQ(ReadBytes(Path("from-jpeg.png"))[25], 0);

    // The counterpart to the gray cases: a program that wrote everything as grayscale would fail
    // here, where type 2 stands for RGB.
    const std::string colour = Write("colour.png", filter_host::EncodePng(TestPicture(34)));
    ASSERT_EQ(Run({colour, Path("colour-out.png").string()}).exitCode, 0);
    EXPECT_EQ(ReadBytes(Path("colour-out.png"))[25], 2) << "colour stays RGB";
}

// Starts filter-host with `arguments`, its output thrown away, and returns
// its process.
pid_t StartFilterHost(const std::vector<std::string>& arguments, bool namedTemporaries) {
    // The words own the text that `argv` points into. The pointers are taken only after the last
    // word is in, since a growing vector could move the strings.
    std::vector<std::string> words = {FILTER_HOST_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> environment;
    // Copies the pointers of the current environment so that the extra variable goes to the child
    // alone, without changing this process. `named` has to live until posix_spawn has returned.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    std::string named = "FILTER_HOST_NAMED_TEMPORARIES=1";
    if (namedTemporaries) {
        environment.push_back(named.data());
    }
    environment.push_back(nullptr);
    pid_t process = -1;
    const int started = posix_spawn(&process, FILTER_HOST_PATH, &quiet, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&quiet);
    // posix_spawn reports failure through its return value, which is turned into -1 here. On
    // success the process is still running, and the caller has to wait for it.
    return started == 0 ? process : -1;
}

// However a batch is stopped, even by a kill, every output it left is
// complete and no temporary file is left: outputs have no name until they
// are whole, and where they have one (here forced) an interruption removes
// it; only a kill, which nothing can catch, leaves that behind.
TEST_F(FilterHostTest, AnInterruptedBatchLeavesOnlyCompleteOutputs) {
    // A picture of 3,240,000 pixel bytes, forty times over, keeps the batch busy long enough to be
    // interrupted. All inputs are copies of one file, so a single expected result serves every
    // output.
    const RgbImage picture = TestPicture(35, 1200, 900);
    const Bytes expected = filter_host::EncodeBmp(ReferenceFaded(picture));
    const std::string input = Write("in.bmp", filter_host::EncodeBmp(picture));
    std::vector<std::string> inputs;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "in" + std::to_string(i) + ".bmp";
        fs::copy_file(input, Path(name));
        inputs.push_back(Path(name).string());
    }
    // Pairs of a signal and whether temporary files get names. SIGKILL appears only without names,
    // because a named file could not be removed then.
    const std::vector<std::pair<int, bool>> runs = {
        {SIGTERM, false}, {SIGINT, false}, {SIGKILL, false}, {SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}};
    for (const auto& [signal, namedTemporaries] : runs) {
        SCOPED_TRACE(std::string(strsignal(signal)) + (namedTemporaries ? ", named temporary files" : ""));
        const fs::path out = Path("out" + std::to_string(signal) + (namedTemporaries ? "-named" : ""));
        fs::create_directory(out);
        std::vector<std::string> arguments = {"--threads", "2", "--format", "png", "-o", out.string()};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        const pid_t process = StartFilterHost(arguments, namedTemporaries);
        // Checked before the signal is sent, because kill with -1 would signal every process this
        // user may reach.
        ASSERT_GT(process, 0);
        // Until the first few outputs are done, so that the signal lands in
        // the middle of the batch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 5 milliseconds; the deadline ends the wait if the program gets stuck and
        // produces nothing.
        while (Listing(out).size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(kill(process, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(process, &status, 0), process);
        // The process has to end by the signal itself and not by an ordinary exit code. If the
        // program catches the signal to tidy up, it must still let it end the process afterwards.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the batch ended before the signal";
        EXPECT_EQ(WTERMSIG(status), signal);
        const std::vector<std::string> left = Listing(out);
        EXPECT_LT(left.size(), inputs.size());
        for (const std::string& name : left) {
            SCOPED_TRACE(name);
            ASSERT_EQ(name.rfind("in", 0), 0u) << "only outputs, no temporary file";
            // PNG is lossless, so encoding the decoded output as a bitmap again and comparing it
            // covers the size and the pixels at once.
            EXPECT_TRUE(filter_host::EncodeBmp(Decoded((out / name).string())) == expected) << "a complete output";
        }
    }
}

// A TIFF block whose one entry is the orientation, little-endian.
Bytes ExifOrientedAs(std::uint8_t orientation) {
    // The header says little-endian, 42, and first directory at offset 8. The directory holds one
    // entry: tag 0x0112, type 3 for a 16-bit number, count 1, and the value in the first of four
    // bytes. The last four zeros say that no directory follows.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 0, 0, 0, 0};
}

TEST_F(FilterHostTest, MetadataIsKeptStrippedOrTurnedUprightAsAsked) {
    // The sides differ so that a quarter turn shows in the size. Orientation 6 asks for such a
    // turn, which makes 40 by 24 into 24 by 40.
    RgbImage photo = TestPicture(36, 40, 24);
    photo.metadata.exif = ExifOrientedAs(6);
    // The resolution is in dots per metre: 300 / 0.0254 is 11811 when rounded.
    photo.metadata.resolution = filter_host::ImageMetadata::Resolution{11811, 11811, true};  // 300 dots per inch
    photo.metadata.texts = {{"Comment", "from a camera", false}};
    const std::string jpeg = Write("photo.jpg", filter_host::EncodeJpeg(photo));

    const RunResult kept = Run({jpeg, Path("kept.png").string()});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.err, "") << "PNG holds all of it";
    const RgbImage keptImage = Decoded(Path("kept.png").string());
    EXPECT_EQ(keptImage.width, 40) << "faded as stored";
    // The pixels were not turned, so the orientation must survive unchanged for a viewer to show
    // the photo upright.
    EXPECT_EQ(keptImage.metadata.exif, photo.metadata.exif);
    ASSERT_TRUE(keptImage.metadata.resolution);
    EXPECT_EQ(keptImage.metadata.resolution->x, 11811u);

    const RunResult upright = Run({"--auto-orient", jpeg, Path("upright.jpg").string()});
    ASSERT_EQ(upright.exitCode, 0) << upright.err;
    const RgbImage uprightImage = Decoded(Path("upright.jpg").string());
    EXPECT_EQ(uprightImage.width, 24);
    EXPECT_EQ(uprightImage.height, 40);
    // Once the pixels are turned, the tag must say 1, or a viewer would turn them a second time.
    EXPECT_EQ(filter_host::ExifOrientation(uprightImage.metadata.exif), 1);

    ASSERT_EQ(Run({"--strip", jpeg, Path("stripped.png").string()}).exitCode, 0);
    EXPECT_TRUE(Decoded(Path("stripped.png").string()).metadata.Empty());

    const RunResult toBmp = Run({jpeg, Path("photo.bmp").string()});
    ASSERT_EQ(toBmp.exitCode, 0) << toBmp.err;
    // Losing metadata is a warning and not a failure: the exit code stays 0, and the message names
    // the output and what it cannot hold. The resolution is absent from it because a bitmap has
    // fields for that.
    EXPECT_NE(toBmp.err.find("warning: '" + Path("photo.bmp").string() + "': BMP cannot hold the EXIF data and the text"),
              std::string::npos)
        << toBmp.err;
    const RgbImage bmp = Decoded(Path("photo.bmp").string());
    ASSERT_TRUE(bmp.metadata.resolution);
    EXPECT_EQ(bmp.metadata.resolution->x, 11811u) << "BMP keeps the resolution";
}

// A file-size limit makes the write fail after the output is opened, as a
// full disk would: the output's previous content and the input survive, and
// no temporary file is left.
TEST_F(FilterHostTest, AWriteThatFailsPartWayLeavesEverythingAsItWas) {
    // As a bitmap this takes 1,050,000 bytes of pixels, and random pixels hardly shrink in a PNG,
    // so both formats go well past the limit.
    const RgbImage picture = TestPicture(22, 700, 500);
    const std::string png = Write("in.png", filter_host::EncodePng(picture));
    const std::string bmp = Write("in.bmp", filter_host::EncodeBmp(picture));
    const std::string existing = Write("existing.png", Bytes{'o', 'l', 'd'});
    // The pairs cover replacing another file, writing over the input and creating a new file, from
    // both input formats. The inputs are shared by all runs, which works because each run must
    // leave them unchanged.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {png, existing}, {png, png}, {bmp, Path("new.bmp").string()}, {bmp, bmp}, {png, Path("new.bmp").string()},
    };
    for (const auto& [input, output] : runs) {
        SCOPED_TRACE(input + " -> " + output);
        const auto before = Snapshot(folder);
        // Writing past the limit raises SIGXFSZ, which ends a process by default. To exit with 1
        // and name the output, the program must outlive the signal and see the write itself fail.
        const RunResult result = Run({input, output}, "ulimit -f 64");
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("cannot write '" + output + "'"), std::string::npos) << result.err;
        EXPECT_TRUE(Snapshot(folder) == before) << "a file was written, removed or changed";
    }
}

}  // namespace
