// filter-host against inputs and arguments made to hurt or trip it: strict
// options, module arguments that are files, metadata carried as the input
// states it, and inputs whose size, headers or metadata would cost memory
// or time out of all proportion to the file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bad_runs.h"
#include "batch_memory.h"
#include "image_files.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "metadata_budget.h"
#include "png_codec.h"
#include "program_runs.h"
#include "scratch_folder_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::PngHeaderOnly;
using test_support::RunResult;
using test_support::ShellQuoted;

class HostileInputTest : public test_support::ScratchFolderTest {
public:
    // `before` runs in the shell first (a ulimit, a cd).
    RunResult Run(const std::vector<std::string>& arguments, const std::string& before = "") const {
        std::string command = (before.empty() ? "" : before + "; exec ") + ShellQuoted(FILTER_HOST_PATH);
        for (const std::string& argument : arguments) {
            command += " " + ShellQuoted(argument);
        }
        return test_support::RunInShell(command, folder);
    }

    // A run of the program without a shell between, so that its resource
    // usage is its own.
    struct MeasuredRun {
        int exitCode = -1;
        std::string err;
        long peakKilobytes = 0;      // its largest resident set
        std::uint64_t consumed = 0;  // bytes its standard input took
    };

    // Runs the program with `arguments` and, on its standard input, `head`
    // and then `fill` bytes until the program stops reading or `most`
    // bytes in all are written.
    MeasuredRun RunFed(const std::vector<std::string>& arguments, const Bytes& head = {}, std::uint64_t most = 0,
                       std::uint8_t fill = 0) const {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        const std::string errPath = Path("measured-stderr.txt");
        std::vector<std::string> argv = {FILTER_HOST_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipeEnds[0], 0);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            std::vector<char*> pointers;
            for (std::string& argument : argv) {
                pointers.push_back(argument.data());
            }
            pointers.push_back(nullptr);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        close(pipeEnds[0]);
        // The program's end shows as a failed write, not as a signal here.
        const auto previous = std::signal(SIGPIPE, SIG_IGN);
        MeasuredRun run;
        run.consumed = Feed(pipeEnds[1], head, most, fill);
        close(pipeEnds[1]);
        std::signal(SIGPIPE, previous);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = test_support::ReadText(errPath);
        run.peakKilobytes = usage.ru_maxrss;
        fs::remove(errPath);
        return run;
    }

private:
    static std::uint64_t Feed(int descriptor, const Bytes& head, std::uint64_t most, std::uint8_t fill) {
        std::uint64_t written = 0;
        const auto writeAll = [&](const std::uint8_t* data, std::size_t size) {
            while (size > 0) {
                const ssize_t count = write(descriptor, data, size);
                if (count <= 0) {
                    return false;
                }
                written += static_cast<std::uint64_t>(count);
                data += count;
                size -= static_cast<std::size_t>(count);
            }
            return true;
        };
        if (!writeAll(head.data(), head.size())) {
            return written;
        }
        const Bytes block(1 << 16, fill);
        while (written < most) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), most - written));
            if (!writeAll(block.data(), size)) {
                break;
            }
        }
        return written;
    }
};

Bytes GoodPng() {
    return filter_host::EncodePng(test_support::RandomPicture(9, 7, 40));
}

TEST_F(HostileInputTest, NumbersAndValuesMustBeWrittenPlainly) {
    const std::string input = Write("in.png", GoodPng());
    const std::string output = Path("out.png");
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

    const RunResult system = Run({"--module", "libc.so.6", input, Path("other.png")});
    EXPECT_EQ(system.exitCode, 1);
    EXPECT_NE(system.err.find("cannot load module './libc.so.6'"), std::string::npos) << system.err;
    const RunResult searched = Run({"--module", module.filename().string(), input, Path("other.png")},
                                   "export LD_LIBRARY_PATH=" + ShellQuoted(module.parent_path().string()));
    EXPECT_EQ(searched.exitCode, 1) << "loaded through the library path";
    EXPECT_FALSE(fs::exists(Path("other.png")));
}

std::uint32_t LittleEndian32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A 3x2 24-bit bitmap stating `perMetre` across and down; bottom row first
// unless `topDown`, which takes it off the route that copies stored rows.
Bytes BitmapStating(std::uint32_t perMetre, bool topDown) {
    test_support::BmpFixture fixture;
    fixture.width = 3;
    fixture.height = topDown ? -2 : 2;
    fixture.pixels.assign(2 * 12, 0x5A);
    Bytes file = test_support::BuildBmpFixture(fixture);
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
        const std::string input = Write("in.bin", test.input);
        const RunResult result = Run({input, Path("out.bmp")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Bytes output = test_support::ReadBytes(Path("out.bmp"));
        ASSERT_GE(output.size(), 54u);
        EXPECT_EQ(LittleEndian32(output, 38), test.expected);
        EXPECT_EQ(LittleEndian32(output, 42), test.expected);
    }
}

// The comments a JPEG holds, walked marker by marker up to the scan.
std::vector<std::string> JpegComments(const Bytes& jpeg) {
    std::vector<std::string> comments;
    for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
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
        EXPECT_EQ(result.err.find("text other than comments") == std::string::npos, test.comment) << result.err;
    }
}

// What a pipe holds besides what the program read from it.
constexpr std::uint64_t kPipeSlack = std::uint64_t{1} << 20;

// An input that is no picture fails on its first bytes, however much more
// it would give; one that states a picture fails once it passes what a
// file of that picture can hold, never reading on to the end.
TEST_F(HostileInputTest, EndlessInputsFailWithoutBeingReadToTheirEnd) {
    constexpr std::uint64_t kOffered = std::uint64_t{1} << 30;
    const struct {
        const char* name;
        Bytes head;
        std::uint8_t fill;
        std::uint64_t mostRead;
        const char* reason;
    } cases[] = {
        {"zeros", {}, 0, kPipeSlack, "not a PNG, JPEG or BMP file"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, 'o', kPipeSlack, "not a PNG, JPEG or BMP file"},
        {"a PNG beyond the limits", PngHeaderOnly(100000, 10), 0, kPipeSlack, "too large"},
        {"a JPEG of endless fill bytes", {0xFF, 0xD8}, 0xFF, std::uint64_t{200} << 20, "longer than"},
        {"a 1x1 PNG and endless zeros", PngHeaderOnly(1, 1), 0, std::uint64_t{200} << 20, "longer than"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const MeasuredRun run = RunFed({"-", Path("out.png")}, test.head, kOffered, test.fill);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(test.reason), std::string::npos) << run.err;
        EXPECT_LT(run.consumed, test.mostRead);
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// A file longer than its picture can need is refused without reading it;
// one whose header lies beyond a long first marker is read on to it.
TEST_F(HostileInputTest, AFileIsReadAsFarAsItsPictureCanNeed) {
    const std::string sparse = Write("sparse.png", PngHeaderOnly(1, 1));
    ASSERT_EQ(truncate(sparse.c_str(), off_t{1} << 31), 0);
    const MeasuredRun tooLong = RunFed({sparse, Path("out.png")});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_NE(tooLong.err.find("longer than"), std::string::npos) << tooLong.err;
    EXPECT_LT(tooLong.peakKilobytes, 100 * 1024) << "read before it was refused";

    test_support::JpegFixture fixture;
    fixture.width = 16;
    fixture.height = 8;
    fixture.samples.assign(16 * 8 * 3, 0x80);
    fixture.colorSpace = 2;  // JCS_RGB
    for (int i = 0; i < 3; ++i) {
        fixture.markers.push_back({0xE3, Bytes(60000, static_cast<std::uint8_t>(i))});
    }
    const Bytes jpeg = test_support::EncodeJpegFixture(fixture);
    ASSERT_FALSE(jpeg.empty());
    const MeasuredRun piped = RunFed({"-", Path("out.png")}, jpeg);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(fs::exists(Path("out.png")));
}

// A batch bounds its memory by reading its inputs' headers ahead; a FIFO
// or a process substitution gives its bytes once, so it is left to be read
// as a stream when its turn comes. `timeout` ends a run that waits forever.
TEST_F(HostileInputTest, FifosAndPipesInABatchAreReadOnceAsStreams) {
    const std::string input = Write("in.png", GoodPng());
    const std::string second = Write("second.png", filter_host::EncodePng(test_support::RandomPicture(12, 5, 43)));
    const std::string fifo = Path("fifo.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string program = ShellQuoted(FILTER_HOST_PATH);
    const std::string feedFifo = "cat " + ShellQuoted(input) + " >" + ShellQuoted(fifo) + " & exec timeout 60 ";
    const std::string substituted = "<(cat " + ShellQuoted(input) + ")";
    const struct {
        const char* name;
        const char* format;
        std::string command;  // given the options before the inputs
    } cases[] = {
        {"FIFO", "png", feedFifo + program + " --format png -o out " + ShellQuoted(fifo) + " " + ShellQuoted(second)},
        {"FIFO into bitmaps", "bmp",
         feedFifo + program + " --format bmp -o out " + ShellQuoted(fifo) + " " + ShellQuoted(second)},
        {"process substitution", "png",
         "bash -c " + ShellQuoted("exec timeout 60 " + program + " --format png -o out " + substituted + " " +
                                  ShellQuoted(second))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string extension = std::string(".") + test.format;
        ASSERT_EQ(Run({input, Path("alone" + extension)}).exitCode, 0);
        ASSERT_EQ(Run({second, Path("second-alone" + extension)}).exitCode, 0);
        fs::create_directory(Path("out"));
        const RunResult result = test_support::RunInShell("cd " + ShellQuoted(folder.string()) + "; " + test.command, folder);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> streamed;
        for (const fs::directory_entry& entry : fs::directory_iterator(Path("out"))) {
            if (entry.path().filename() != "second" + extension) {
                streamed.push_back(entry.path().string());
            }
        }
        ASSERT_EQ(streamed.size(), 1u) << "one output for the stream";
        EXPECT_EQ(test_support::ReadBytes(streamed.front()), test_support::ReadBytes(Path("alone" + extension)));
        EXPECT_EQ(test_support::ReadBytes(Path("out/second" + extension)),
                  test_support::ReadBytes(Path("second-alone" + extension)));
        fs::remove_all(Path("out"));
    }
}

void AppendBigEndian(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void AppendChunk(Bytes& png, const char* type, const Bytes& data) {
    AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    AppendBigEndian(png, static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A well-formed PNG of `width` x `height` whose image data is the first
// `dataBytes` bytes of a zlib stream of zero rows, cut off there.
Bytes PngWithLittleData(std::uint32_t width, std::uint32_t height, bool interlaced, std::size_t dataBytes) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    AppendBigEndian(header, width);
    AppendBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    AppendChunk(png, "IHDR", header);
    const Bytes zeros(1 << 20, 0);
    Bytes compressed(compressBound(static_cast<uLong>(zeros.size())));
    uLongf length = static_cast<uLongf>(compressed.size());
    compress(compressed.data(), &length, zeros.data(), static_cast<uLong>(zeros.size()));
    compressed.resize(std::min<std::size_t>(dataBytes, length));
    AppendChunk(png, "IDAT", compressed);
    AppendChunk(png, "IEND", {});
    return png;
}

// A PNG of `width` x `height` 8-bit RGB whose image data is `storedBytes`
// of noise in stored deflate blocks, cut off before the stream ends: as
// much data as a file of its size can hold, far less than its rows.
Bytes PngWithStoredNoise(std::uint32_t width, std::uint32_t height, std::size_t storedBytes) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    AppendBigEndian(header, width);
    AppendBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    AppendChunk(png, "IHDR", header);
    std::mt19937 random(5);
    Bytes noise(storedBytes);
    for (std::uint8_t& byte : noise) {
        byte = static_cast<std::uint8_t>(random());
    }
    Bytes stored(compressBound(static_cast<uLong>(noise.size())));
    uLongf length = static_cast<uLongf>(stored.size());
    compress2(stored.data(), &length, noise.data(), static_cast<uLong>(noise.size()), Z_NO_COMPRESSION);
    stored.resize(length - 16);
    AppendChunk(png, "IDAT", stored);
    AppendChunk(png, "IEND", {});
    return png;
}

// A small JPEG made to state `width` x `height` in its frame header, cut
// off `scanBytes` into its scan.
Bytes JpegWithLittleData(std::uint16_t width, std::uint16_t height, bool progressive, std::size_t scanBytes) {
    test_support::JpegFixture fixture;
    fixture.width = 16;
    fixture.height = 16;
    fixture.components = 1;
    fixture.colorSpace = 1;  // JCS_GRAYSCALE
    fixture.progressive = progressive;
    fixture.quality = 50;
    fixture.samples.assign(16 * 16, 0x80);
    return test_support::JpegStatingSize(test_support::EncodeJpegFixture(fixture), width, height, scanBytes);
}

// On threads too, the rows of a PNG cost memory only as its data fills
// them: a file with data enough to pass the input bound, a thousandth of
// its 192 MiB of rows, fails with the memory its data reached, not its
// header's.
TEST_F(HostileInputTest, APngWhoseDataEndsEarlyCostsOnlyWhatItFillsOnThreads) {
    constexpr long kMostKilobytes = 100 * 1024;
    const std::string input = Write("early.png", PngWithStoredNoise(8192, 8192, 400 * 1024));
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const MeasuredRun run = RunFed({"--threads", threads, input, Path("out.png")});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.err.find("too short"), std::string::npos) << "refused before it was read: " << run.err;
        EXPECT_LT(run.peakKilobytes, kMostKilobytes) << run.err;
    }
}

// Kept blocks cost memory as the data fills them too: a JPEG into a JPEG
// reads its coefficients into arrays whose pages, on threads, are faulted
// in a few pieces ahead of the decoder and no further, so that a header
// stating half a gigabyte of coefficients, with a few bytes of data, fails
// with the memory those bytes reached. The bound is the one for lying
// headers of this size, which leaves room for a sanitiser's shadow of the
// picture; zeroing the arrays alone would cost 512 MiB.
TEST_F(HostileInputTest, AJpegWhoseDataEndsEarlyCostsOnlyWhatItFillsWhenItKeepsItsBlocks) {
    constexpr long kMostKilobytes = 200 * 1024;
    struct Case {
        bool progressive;
        // Data that ends in the file's last marker passes for a file read
        // in one pass, whose blocks one thread reads through a window.
        bool endMarker;
    };
    for (const Case test : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        Bytes file = JpegWithLittleData(65500, 4096, test.progressive, 20);
        if (test.endMarker) {
            file.insert(file.end(), {0xFF, 0xD9});
        }
        const std::string input = Write("early.jpg", file);
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(test.progressive ? "progressive, " : "baseline, ") +
                         (test.endMarker ? "end marker, " : "") + threads + " threads");
            const MeasuredRun run = RunFed({"--threads", threads, input, Path("out.jpg")});
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_EQ(run.err.find("too large"), std::string::npos) << "refused before it was read: " << run.err;
            EXPECT_LT(run.peakKilobytes, kMostKilobytes) << run.err;
            EXPECT_FALSE(fs::exists(Path("out.jpg")));
        }
    }
}

// A picture costs memory as its data arrives: a few bytes that state a
// vast picture fail without the picture's memory being spent first.
TEST_F(HostileInputTest, HeadersThatLieCostOnlyWhatTheirDataFills) {
    constexpr long kMostKilobytes = 200 * 1024;
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"PNG", PngWithLittleData(65536, 4096, false, 12)},
        {"interlaced PNG", PngWithLittleData(65536, 4096, true, 12)},
        {"baseline JPEG", JpegWithLittleData(65500, 4096, false, 20)},
        {"progressive JPEG", JpegWithLittleData(65500, 4096, true, 20)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SCOPED_TRACE(std::to_string(test.file.size()) + " bytes");
        const MeasuredRun run = RunFed({Write("lie.bin", test.file), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("lie.bin"), std::string::npos) << run.err;
        EXPECT_LT(run.peakKilobytes, kMostKilobytes) << run.err;
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// A PNG of a small picture and, before its image data, one text chunk per
// keyword, compressed (zTXt) or plain (tEXt): the keyword's own entry of
// `texts`, or the one text they all share.
Bytes PngWithTexts(const std::vector<std::string>& keywords, const std::vector<std::string>& texts, bool compressed) {
    const Bytes plain = filter_host::EncodePng(test_support::RandomPicture(8, 8, 44));
    const std::size_t firstChunkEnd = 8 + 12 + 13;  // the signature and the header chunk
    Bytes png(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(firstChunkEnd));
    const auto encoded = [compressed](const std::string& text) {
        if (!compressed) {
            return Bytes(text.begin(), text.end());
        }
        Bytes deflated(compressBound(static_cast<uLong>(text.size())) + 1);
        uLongf length = static_cast<uLongf>(deflated.size() - 1);
        compress2(deflated.data() + 1, &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9);
        deflated.resize(1 + length);  // after the compression method, deflate's 0
        return deflated;
    };
    const Bytes shared = texts.size() == 1 ? encoded(texts.front()) : Bytes();
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        Bytes data(keywords[i].begin(), keywords[i].end());
        data.push_back(0);
        const Bytes text = texts.size() == 1 ? shared : encoded(texts[i]);
        data.insert(data.end(), text.begin(), text.end());
        AppendChunk(png, compressed ? "zTXt" : "tEXt", data);
    }
    png.insert(png.end(), plain.begin() + static_cast<std::ptrdiff_t>(firstChunkEnd), plain.end());
    return png;
}

// The keywords of a PNG's text chunks, in file order, walked chunk by chunk.
std::vector<std::string> PngTextKeywords(const Bytes& png) {
    std::vector<std::string> keywords;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            const auto start = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
            keywords.emplace_back(start, std::find(start, start + static_cast<std::ptrdiff_t>(length), 0));
        }
        at += 12 + length;
    }
    return keywords;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// 300 chunks of a few KiB that each inflate to 7.9 MB: what fits in the
// budget is kept, the rest dropped with one warning that says so, and the
// file costs far less than the 2.4 GB its text would inflate to.
TEST_F(HostileInputTest, TextBombsAreHeldToTheMetadataBudget) {
    constexpr std::size_t kChunks = 300;
    constexpr std::size_t kTextBytes = 7900000;
    std::vector<std::string> keywords;
    for (std::size_t i = 0; i < kChunks; ++i) {
        keywords.push_back("Bomb" + std::to_string(1000 + i));
    }
    // Made before the runs, so that this process is small when they start
    // from it.
    const std::string bomb = Write("bomb.png", PngWithTexts(keywords, {std::string(kTextBytes, 'a')}, true));
    ASSERT_LT(fs::file_size(bomb), 3u << 20);
    const std::size_t perFile = std::size_t{64} << 20;
    const std::size_t kept = perFile / (8 + kTextBytes);

    const MeasuredRun one = RunFed({bomb, Path("out.png")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_LT(one.peakKilobytes, 512 * 1024);
    EXPECT_EQ(CountOf(one.err, "warning:"), 1u) << one.err;
    EXPECT_NE(one.err.find(std::to_string(kChunks - kept) + " text chunks dropped"), std::string::npos) << one.err;
    const std::vector<std::string> carried = PngTextKeywords(test_support::ReadBytes(Path("out.png")));
    EXPECT_EQ(carried, std::vector<std::string>(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(kept)));

    const std::string second = Write("bomb2.png", test_support::ReadBytes(bomb));
    fs::create_directory(Path("out"));
    const MeasuredRun batch = RunFed({"-j", "2", "-o", Path("out"), bomb, second});
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_LT(batch.peakKilobytes, 1024 * 1024);
    EXPECT_EQ(CountOf(batch.err, "warning:"), 2u) << batch.err;
}

// Every text chunk within the budget is carried, however many there are.
TEST_F(HostileInputTest, EveryTextChunkWithinTheBudgetIsCarried) {
    std::vector<std::string> keywords;
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i) {
        keywords.push_back("Note" + std::to_string(i));
        texts.push_back("text number " + std::to_string(i));
    }
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "zTXt" : "tEXt");
        const std::string input = Write("notes.png", PngWithTexts(keywords, texts, compressed));
        const RunResult result = Run({input, Path("out.png")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(PngTextKeywords(test_support::ReadBytes(Path("out.png"))), keywords);
    }

    test_support::JpegFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    fixture.colorSpace = 2;  // JCS_RGB
    fixture.samples.assign(8 * 8 * 3, 0x40);
    for (const std::string& text : texts) {
        fixture.markers.push_back({0xFE, Bytes(text.begin(), text.end())});
    }
    const std::string jpeg = Write("notes.jpg", test_support::EncodeJpegFixture(fixture));
    const RunResult result = Run({jpeg, Path("out.jpg")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(JpegComments(test_support::ReadBytes(Path("out.jpg"))), texts);
}

// A JPEG holds any number of comments of up to 64 KiB each: those beyond
// 64 MiB in all, each counted with its record, are dropped, and the warning
// says how many. Millions of one-byte comments cost what their records do,
// not 64 MiB of text, so they are counted the same way.
TEST_F(HostileInputTest, JpegCommentsAreHeldToTheMetadataBudget) {
    struct Case {
        std::size_t markers;
        std::size_t commentBytes;
    };
    for (const Case test : {Case{1100, 65533}, Case{600000, 1}}) {
        SCOPED_TRACE(std::to_string(test.markers) + " comments of " + std::to_string(test.commentBytes));
        test_support::JpegFixture fixture;
        fixture.width = 8;
        fixture.height = 8;
        fixture.colorSpace = 2;  // JCS_RGB
        fixture.samples.assign(8 * 8 * 3, 0x40);
        for (std::size_t i = 0; i < test.markers; ++i) {
            fixture.markers.push_back({0xFE, Bytes(test.commentBytes, static_cast<std::uint8_t>('a' + i % 26))});
        }
        const std::string input = Write("comments.jpg", test_support::EncodeJpegFixture(fixture));
        fixture.markers.clear();
        const std::size_t kept =
            filter_host::kMetadataBytesPerFile / (test.commentBytes + filter_host::kMetadataBytesPerRecord);
        ASSERT_LT(kept, test.markers);
        const RunResult result = Run({input, Path("out.jpg")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(CountOf(result.err, "warning:"), 1u) << result.err;
        EXPECT_NE(result.err.find(": " + std::to_string(test.markers - kept) + " comments dropped"),
                  std::string::npos)
            << result.err;
        const std::vector<std::string> comments = JpegComments(test_support::ReadBytes(Path("out.jpg")));
        ASSERT_EQ(comments.size(), kept);
        for (std::size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(comments[i], std::string(test.commentBytes, static_cast<char>('a' + i % 26))) << i;
        }
    }
}

// A picture as a camera's is for JPEG: smooth shading with some grain, so
// that its file is a small part of its pixels.
filter_host::RgbImage ShadedPicture(std::int32_t width, std::int32_t height, bool gray) {
    filter_host::RgbImage picture(width, height);
    picture.grayscale = gray;
    std::uint32_t grain = 12345;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* pixel = picture.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x, pixel += 3) {
            grain = grain * 1103515245u + 12345u;
            const int noise = static_cast<int>((grain >> 16) & 7);
            const int shade = (x * 200 / width + y * 50 / height + noise) & 255;
            pixel[0] = static_cast<std::uint8_t>(shade);
            pixel[1] = static_cast<std::uint8_t>(gray ? shade : (y * 220 / height + noise) & 255);
            pixel[2] = static_cast<std::uint8_t>(gray ? shade : (255 - x * 180 / width + noise) & 255);
        }
    }
    return picture;
}

// A JPEG faded into a JPEG, keeping its blocks, takes no more memory than
// the batch bound allows it, on one thread and on four; measured over what
// a tiny picture's run takes. On one thread a sequential file's blocks are
// read again a window of rows at a time, so that its run holds the
// picture and no coefficients; a progressive file's are read once, in
// buffered-image mode. On four, pixels and coefficients are read side by
// side, which costs the coefficients on top of the one thread's run, and
// no more: where the decoder holds every coefficient itself, a second
// reading would double them.
TEST_F(HostileInputTest, AJpegKeepingItsBlocksStaysWithinItsBatchBound) {
    struct Case {
        const char* name;
        filter_host::ChromaSampling sampling;
        bool progressive;
        bool gray;
        // The coefficients of each pixel's share of the blocks, two bytes
        // each, which the one thread holds only for a progressive file.
        std::uint64_t coefficientBytesPerPixel;
    };
    const Case cases[] = {
        {"4:4:4", filter_host::ChromaSampling::Full444, false, false, 6},
        {"4:2:0", filter_host::ChromaSampling::Quarter420, false, false, 3},
        {"progressive 4:4:4", filter_host::ChromaSampling::Full444, true, false, 6},
        {"gray", filter_host::ChromaSampling::Full444, false, true, 2},
    };
    constexpr std::uint64_t kPixels = 1536 * 1024;
    const std::string tiny = Write("tiny.jpg", filter_host::EncodeJpeg(ShadedPicture(16, 16, false)));
    for (const Case& test : cases) {
        filter_host::JpegWriteOptions options;
        options.sampling = test.sampling;
        options.progressive = test.progressive;
        const std::string input = Write("large.jpg", filter_host::EncodeJpeg(ShadedPicture(1536, 1024, test.gray), options));
        const std::optional<std::uint64_t> bound = filter_host::PeakBytesOfFile(input);
        ASSERT_TRUE(bound.has_value());
        std::uint64_t oneThread = 0;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(test.name) + ", " + threads + " threads");
            const MeasuredRun small = RunFed({"--threads", threads, tiny, Path("tiny-out.jpg")});
            ASSERT_EQ(small.exitCode, 0) << small.err;
            const MeasuredRun large = RunFed({"--threads", threads, input, Path("out.jpg")});
            ASSERT_EQ(large.exitCode, 0) << large.err;
            EXPECT_TRUE(large.err.empty()) << "coded in full: " << large.err;
            const auto largePeak = static_cast<std::uint64_t>(large.peakKilobytes) * 1024;
            const auto smallPeak = static_cast<std::uint64_t>(small.peakKilobytes) * 1024;
            EXPECT_LE(largePeak, smallPeak + *bound);
            const std::uint64_t coefficients = test.coefficientBytesPerPixel * kPixels;
            if (oneThread == 0) {
                oneThread = largePeak;
                if (!test.progressive) {
                    // The picture, three bytes a pixel, and its files; the
                    // coefficients would come on top.
                    EXPECT_LE(largePeak, smallPeak + 3 * kPixels + coefficients / 2);
                }
            } else {
                const std::uint64_t heldAlready = test.progressive ? 0 : coefficients;
                EXPECT_LE(largePeak, oneThread + heldAlready + (oneThread + heldAlready) / 8);
            }
        }
    }
}

}  // namespace
