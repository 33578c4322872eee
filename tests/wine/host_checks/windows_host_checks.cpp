// filter-host.exe under Wine, held to the Linux build of filter-host run on
// the same files: BMP and PNG inputs fade to the same decoded pixels, JPEG in
// and out stays within a stated distance of libjpeg-turbo's pixels, a
// photo's metadata lists the same in exiftool, --info
// names the filter of the DLL beside the program, and every bad input fails
// as on Linux, naming the file and leaving nothing behind. Every file is
// made and every result decoded here, on Linux, with the Linux build's codecs.
//
// The Windows build's tests run this program with these variables set:
//   WINE_RUNNER, WINE_PREFIX   tests/wine/run.sh and the prefix it runs in
//   WINDOWS_FILTER_HOST        filter-host.exe, oval_fade.dll beside it
//   WINDOWS_MODULE             that oval_fade.dll
//   LINUX_FILTER_HOST          the Linux filter-host, oval_fade.so beside it
//   NO_FACTORY_MODULE, NULL_FACTORY_MODULE, TEXT_FILE   modules that are not
//                              what a host wants, and a file that is no module
//   SAMPLE_PICTURE             a photograph-like PNG, for the JPEG rows
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bad_runs.h"
#include "bmp_codec.h"
#include "image_files.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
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

// Reads one of the variables listed at the top. A variable set to nothing counts as unset, and the
// null test has to come first because the second test reads through the pointer. The exception
// names the variable, and GoogleTest reports it as a failure of the test that asked for it.
std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

// The Windows C runtime writes text with CR LF line ends.
std::string WithoutCarriageReturns(std::string text) {
    // std::remove moves the kept characters forward and erase cuts off the leftover tail. A
    // carriage return goes wherever it stands, not only before a line feed, so this is for text
    // alone; binary output must not pass through here.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// One of the two programs, as the command that starts it.
struct Host {
    // Used in failure messages, to tell which side went wrong.
    const char* name;
    // Words as they are before quoting; Run quotes them for the shell. The program's own path must
    // be the last word, because the default-module test copies and replaces command.back().
    std::vector<std::string> command;
};

// The runner comes first, then the prefix as its first argument, then the program. The settings
// are read at each call, so a missing one fails only the tests that need it.
Host WindowsHost() {
    return {"Windows", {Setting("WINE_RUNNER"), Setting("WINE_PREFIX"), Setting("WINDOWS_FILTER_HOST")}};
}

Host LinuxHost() {
    return {"Linux", {Setting("LINUX_FILTER_HOST")}};
}

// Adds running the two programs to the scratch folder. Run and the inherited Path are public
// because RunBoth, a free function, calls them on the test handed to it.
class WindowsHostTest : public test_support::ScratchFolderTest {
public:
    // Quotes each word, so that spaces and apostrophes reach the program unchanged and an empty
    // argument stays an argument. The output is caught in two files in `folder` that are removed
    // before the return, so a Snapshot taken before and after a run does not see them. Those files
    // have fixed names, so two runs in one folder must not overlap.
    RunResult Run(const Host& host, const std::vector<std::string>& arguments) const {
        std::string command;
        for (const std::string& word : host.command) {
            command += ShellQuoted(word) + " ";
        }
        for (const std::string& argument : arguments) {
            command += ShellQuoted(argument) + " ";
        }
        RunResult result = test_support::RunInShell(command, folder);
        result.out = WithoutCarriageReturns(result.out);
        result.err = WithoutCarriageReturns(result.err);
        return result;
    }

    // Fades `input` into `output` with `host`; the decoded result.
    RgbImage Faded(const Host& host, const std::string& input, const std::string& output) const {
        // `input` is a whole path, while `output` is a name within the scratch folder. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value, so the
        // output is decoded even after a failed run. A warning on standard error fails the check
        // as well as a bad exit code does.
        const RunResult result = Run(host, {input, Path(output).string()});
        EXPECT_EQ(result.exitCode, 0) << host.name << ": " << result.err;
        EXPECT_EQ(result.err, "") << host.name;
        return filter_host::ReadImageFile(Path(output).string());
    }
};

// The number of channels of each byte that differ, and by how much at most
// and on average; -1 when the sizes differ.
struct Distance {
    // Stays -1 until the sizes are known to agree, so that "not comparable" cannot be taken for
    // "equal", which is 0.
    int largest = -1;
    double mean = 0;
};

// Compares the three channel bytes of each pixel and leaves row padding out. For two images of one
// pixel, (10, 20, 30) and (10, 26, 27), the differences are 0, 6 and 3, so the largest is 6 and
// the mean is 9 / 3 = 3.
Distance Between(const RgbImage& a, const RgbImage& b) {
    Distance distance;
    if (a.width != b.width || a.height != b.height) {
        return distance;
    }
    distance.largest = 0;
    double sum = 0;
    for (std::int32_t y = 0; y < a.height; ++y) {
        for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(a.width); ++i) {
            // The bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and then 2,
            // with no wrapping at 256.
            const int difference = std::abs(a.BottomUpRow(y)[i] - b.BottomUpRow(y)[i]);
            distance.largest = std::max(distance.largest, difference);
            sum += difference;
        }
    }
    // Starting the product with 3.0 makes the whole of it floating point, so the number of
    // channels cannot overflow an int.
    distance.mean = sum / (3.0 * a.width * a.height);
    return distance;
}

// An odd width, so rows carry padding, and an even height, so a picture
// handed over upside down gives other pixels.
constexpr std::int32_t kWidth = 37;
constexpr std::int32_t kHeight = 24;

// The name is both the file's name in the scratch folder and the label in failure messages, so
// names within one list must differ.
struct InputFile {
    std::string name;
    Bytes bytes;
};

// Builds a picture of random samples, one number per channel, from a fixed seed. std::mt19937
// gives the same numbers on each run, so a failure can be repeated with the same file.
test_support::PngFixture RandomPng(int colorType, int bitDepth, bool interlaced, std::uint32_t seed) {
    std::mt19937 random(seed);
    test_support::PngFixture fixture;
    fixture.width = kWidth;
    fixture.height = kHeight;
    fixture.colorType = colorType;
    fixture.bitDepth = bitDepth;
    fixture.interlaced = interlaced;
    // A gray or palette pixel takes the last branch: one sample, which for a palette is the index
    // of an entry.
    const int channels = colorType == PNG_COLOR_TYPE_RGB ? 3
                         : colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                   : 1;
    // How many values a sample can have: 2 at one bit, 65536 at sixteen. For a palette picture it
    // is also the number of entries made below, so a random index cannot point past the palette.
    const std::uint32_t values = 1u << bitDepth;
    for (int y = 0; y < kHeight; ++y) {
        std::vector<std::uint32_t> row;
        for (int i = 0; i < kWidth * channels; ++i) {
            row.push_back(static_cast<std::uint32_t>(random() % values));
        }
        fixture.rows.push_back(row);
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        for (std::uint32_t i = 0; i < 3 * values; ++i) {
            fixture.paletteRgb.push_back(static_cast<std::uint8_t>(random()));
        }
        // Only the first half of the entries get an alpha value. PNG allows a transparency list
        // shorter than the palette and takes the remaining entries as opaque, so a 4-bit picture
        // has 16 colours and 8 alpha values, which exercises both cases.
        for (std::uint32_t i = 0; i < values / 2; ++i) {
            fixture.paletteAlpha.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    return fixture;
}

// One file from the host's own writer, then one from the fixture writer for each row of the table
// below.
std::vector<InputFile> PngInputs() {
    const RgbImage picture = test_support::RandomPicture(kWidth, kHeight, 1);
    std::vector<InputFile> inputs = {{"written-by-filter-host.png", filter_host::EncodePng(picture)}};
    struct Kind {
        const char* name;
        int colorType;
        int bitDepth;
        bool interlaced;
    };
    // The first fifteen rows are the pairs of colour type and bit depth that the PNG standard
    // permits. The last three repeat a whole-byte, a two-byte and a sub-byte sample size with
    // interlacing, where pixels arrive in passes and not row after row.
    const Kind kinds[] = {
        {"gray1", PNG_COLOR_TYPE_GRAY, 1, false},
        {"gray2", PNG_COLOR_TYPE_GRAY, 2, false},
        {"gray4", PNG_COLOR_TYPE_GRAY, 4, false},
        {"gray8", PNG_COLOR_TYPE_GRAY, 8, false},
        {"gray16", PNG_COLOR_TYPE_GRAY, 16, false},
        {"gray-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {"gray-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false},
        {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false},
        {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true},
        {"gray16-interlaced", PNG_COLOR_TYPE_GRAY, 16, true},
        {"palette4-interlaced", PNG_COLOR_TYPE_PALETTE, 4, true},
    };
    // Goes up by one for each kind, so the pictures differ. A row inserted in the middle of the
    // table changes the pictures of the rows after it, which does no harm, since both programs are
    // given the same file.
    std::uint32_t seed = 10;
    for (const Kind& kind : kinds) {
        inputs.push_back({std::string(kind.name) + ".png",
                          test_support::EncodePngFixture(RandomPng(kind.colorType, kind.bitDepth, kind.interlaced,
                                                                   seed++))});
    }
    return inputs;
}

// Rows of random bytes, each padded to four bytes, `rowBytes` of pixels.
Bytes RandomBmpRows(std::size_t rowBytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    // Rounds up to a multiple of four: 37 pixels of three bytes are 111 bytes, and (111 + 3) / 4 *
    // 4 = 112, which leaves one byte of padding. The buffer starts as zeros and only the first
    // `rowBytes` of a row are filled, so the padding stays zero.
    const std::size_t stride = (rowBytes + 3) / 4 * 4;
    Bytes pixels(stride * kHeight, 0);
    for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t i = 0; i < rowBytes; ++i) {
            pixels[y * stride + i] = static_cast<std::uint8_t>(random());
        }
    }
    return pixels;
}

// BMP marks a picture stored from the top row down by a negative height. A row's bytes are its
// bits rounded up to whole bytes: 37 pixels take 5 bytes at one bit each, 19 at four and 111 at
// twenty-four.
test_support::BmpFixture RandomBmp(std::uint32_t bitsPerPixel, bool topDown, std::uint32_t headerSize,
                                   std::uint32_t seed) {
    test_support::BmpFixture fixture;
    fixture.headerSize = headerSize;
    fixture.width = kWidth;
    fixture.height = topDown ? -kHeight : kHeight;
    fixture.bitsPerPixel = bitsPerPixel;
    fixture.pixels = RandomBmpRows((static_cast<std::size_t>(kWidth) * bitsPerPixel + 7) / 8, seed);
    if (bitsPerPixel <= 8) {
        // A palette has four bytes for each of its 2^bitsPerPixel colours: 8 bytes at one bit,
        // 1024 at eight. The helper returns kHeight rows of that length and only the first is
        // kept. The seed is moved on by one so that the colours do not repeat the pixel bytes.
        const Bytes colours = RandomBmpRows(4u << bitsPerPixel, seed + 1);
        fixture.palette.assign(colours.begin(), colours.begin() + (4 << bitsPerPixel));
        // The fourth byte of a BMP palette entry is reserved and is set to zero here, after the
        // random fill.
        for (std::size_t i = 3; i < fixture.palette.size(); i += 4) {
            fixture.palette[i] = 0;
        }
    }
    return fixture;
}

// The file from the host's own writer must stay first: the test of PNG outputs takes
// BmpInputs().front() as its one bitmap.
std::vector<InputFile> BmpInputs() {
    const RgbImage picture = test_support::RandomPicture(kWidth, kHeight, 2);
    // The 124-byte header has room for the channel masks. The masks set below give red, green and
    // blue the places they have in a plain 32-bit bitmap, so this file differs from bgr32.bmp in
    // how it declares its layout and not in the layout itself.
    test_support::BmpFixture masked = RandomBmp(32, false, 124, 24);
    masked.compression = 3;  // BI_BITFIELDS
    masked.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    return {
        {"written-by-filter-host.bmp", filter_host::EncodeBmp(picture)},
        {"bgr24-top-down.bmp", test_support::BuildBmpFixture(RandomBmp(24, true, 40, 20))},
        {"bgr32.bmp", test_support::BuildBmpFixture(RandomBmp(32, false, 40, 21))},
        {"bgr32-v5-bitfields.bmp", test_support::BuildBmpFixture(masked)},
        {"palette8.bmp", test_support::BuildBmpFixture(RandomBmp(8, false, 40, 22))},
        {"palette4-top-down.bmp", test_support::BuildBmpFixture(RandomBmp(4, true, 40, 23))},
        {"palette1.bmp", test_support::BuildBmpFixture(RandomBmp(1, false, 40, 25))},
    };
}

// Both output formats are lossless, so the decoded pixels must be equal and no tolerance is given.
// The sizes are checked against the constants too, since two programs that agreed on a wrong size
// would otherwise pass.
TEST_F(WindowsHostTest, PngAndBmpInputsFadeToThePixelsOfTheLinuxBuild) {
    std::vector<InputFile> inputs = PngInputs();
    for (InputFile& bmp : BmpInputs()) {
        inputs.push_back(std::move(bmp));
    }
    for (const InputFile& input : inputs) {
        ASSERT_FALSE(input.bytes.empty()) << input.name;
        const std::string path = Write(input.name, input.bytes);
        for (const char* extension : {".png", ".bmp"}) {
            SCOPED_TRACE(input.name + " to " + extension);
            const RgbImage onLinux = Faded(LinuxHost(), path, std::string("linux") + extension);
            const RgbImage onWindows = Faded(WindowsHost(), path, std::string("windows") + extension);
            ASSERT_EQ(onWindows.width, kWidth);
            ASSERT_EQ(onWindows.height, kHeight);
            EXPECT_TRUE(onWindows.pixels == onLinux.pixels);
        }
    }
}

// The public PNG test pictures of Debian's golang-1.19-src, damaged ones
// among them, in one batch on each side (one Wine start for them all): the
// reader is the same code on zlib as on igzip, so each file faded into a
// bitmap is the same file, and each refused is refused on both.
TEST_F(WindowsHostTest, ThePublicPngSuiteFadesAsOnTheLinuxBuild) {
    // The folders are listed without going into subfolders, which is why pngsuite is named beside
    // the folder that holds it.
    const char* const suiteFolders[] = {PNG_SUITE_ROOT "/src/image/png/testdata/pngsuite",
                                        PNG_SUITE_ROOT "/src/image/png/testdata", PNG_SUITE_ROOT "/src/image/testdata"};
    std::vector<std::string> inputs;
    for (const char* suiteFolder : suiteFolders) {
        ASSERT_TRUE(fs::is_directory(suiteFolder)) << suiteFolder << " is missing: install golang-1.19-src";
        for (const fs::directory_entry& entry : fs::directory_iterator(suiteFolder)) {
            if (entry.path().extension() == ".png") {
                inputs.push_back(entry.path().string());
            }
        }
    }
    // Keeps a partly installed package from letting the test pass on a handful of files.
    ASSERT_GE(inputs.size(), 54u);
    // Index 0 is Linux and 1 is Windows. The codes are compared with each other and not with 0,
    // because the batch holds files that are refused. The order in which a folder is listed is
    // unspecified, but `inputs` is built once, so both programs get the same order.
    int exitCodes[2] = {};
    for (int side = 0; side < 2; ++side) {
        std::vector<std::string> arguments = {"--threads", "4", "--format", "bmp", "-o",
                                              Path(side == 0 ? "linux" : "windows").string()};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        exitCodes[side] = Run(side == 0 ? LinuxHost() : WindowsHost(), arguments).exitCode;
    }
    EXPECT_EQ(exitCodes[1], exitCodes[0]);
    std::size_t outputs = 0;
    // An output is named after its input's stem, so the stems must differ across the three
    // folders. Existence is compared before the bytes: ReadBytes gives an empty result for a
    // missing file, and two missing files would look equal.
    for (const std::string& input : inputs) {
        const std::string name = fs::path(input).stem().string() + ".bmp";
        SCOPED_TRACE(input);
        const bool onLinux = fs::exists(Path("linux") / name);
        ASSERT_EQ(fs::exists(Path("windows") / name), onLinux) << "read on one side only";
        if (onLinux) {
            ++outputs;
            EXPECT_TRUE(test_support::ReadBytes(Path("windows") / name) == test_support::ReadBytes(Path("linux") / name));
        }
    }
    // The four damaged files of the suite are refused; every other is read.
    EXPECT_EQ(outputs, inputs.size() - 4);
}

// The PNG writer and reader are the same code on both systems, so a PNG
// output is the same file, whatever the level and the number of threads.
TEST_F(WindowsHostTest, PngOutputsAreTheBytesOfTheLinuxBuildAtEveryLevelOnAnyThreads) {
    std::vector<InputFile> inputs = PngInputs();
    inputs.push_back(BmpInputs().front());
    // Tall enough for several segments of image data, so that threads share it.
    inputs.push_back({"tall.png", filter_host::EncodePng(test_support::RandomPicture(300, 1000, 9))});
    // The first row leaves level and threads to the program's defaults; the others give each level
    // its own number of threads. The bytes are compared between the two programs under one
    // setting, not from one setting to another.
    const std::vector<std::vector<std::string>> settings = {
        {}, {"--png-compression", "1", "--threads", "1"}, {"--png-compression", "9", "--threads", "4"},
        {"--png-compression", "0", "--threads", "3"}};
    for (const InputFile& input : inputs) {
        const std::string path = Write(input.name, input.bytes);
        for (const std::vector<std::string>& options : settings) {
            SCOPED_TRACE(input.name + " " + testing::PrintToString(options));
            Bytes outputs[2];
            for (int side = 0; side < 2; ++side) {
                const std::string output = Path(side == 0 ? "linux.png" : "windows.png").string();
                std::vector<std::string> arguments = options;
                arguments.insert(arguments.end(), {path, output});
                const RunResult result = Run(side == 0 ? LinuxHost() : WindowsHost(), arguments);
                ASSERT_EQ(result.exitCode, 0) << result.err;
                outputs[side] = ReadBytes(Path(side == 0 ? "linux.png" : "windows.png"));
            }
            // Two outputs that could not be read would both be empty and so equal; this rules that
            // out before the comparison.
            ASSERT_FALSE(outputs[0].empty());
            EXPECT_TRUE(outputs[0] == outputs[1]) << outputs[0].size() << " bytes on Linux, " << outputs[1].size()
                                                  << " on Windows";
        }
    }
    // And --png-compression changes the file: a smooth picture stored takes
    // several times the room it takes packed.
    RgbImage smooth(300, 200);
    // `x` counts bytes here, not pixels, so the value rises by one every four bytes along a row.
    // The sum reaches 899 + 199 = 1098, and 1098 / 4 = 274 is stored as 18, so the ramp starts
    // again from 0 once it passes 255. Such a regular picture packs well.
    for (std::int32_t y = 0; y < smooth.height; ++y) {
        for (std::int32_t x = 0; x < 3 * smooth.width; ++x) {
            smooth.BottomUpRow(y)[x] = static_cast<std::uint8_t>((x + y) / 4);
        }
    }
    const std::string smoothPath = Write("smooth.png", filter_host::EncodePng(smooth));
    ASSERT_EQ(Run(WindowsHost(), {"--png-compression", "0", smoothPath, Path("stored.png").string()}).exitCode, 0);
    ASSERT_EQ(Run(WindowsHost(), {"--png-compression", "9", smoothPath, Path("packed.png").string()}).exitCode, 0);
    // The pixels alone are 300 * 200 * 3 = 180000 bytes, which level 0 has to store as they are.
    EXPECT_GT(ReadBytes(Path("stored.png")).size(), 3 * ReadBytes(Path("packed.png")).size());
}

// How far filter-host.exe's pixels may lie from the Linux build's, as
// measured under Wine 8 on the sample picture (the figures in the comments).
// Wine's JPEG decoder and libjpeg-turbo share the integer inverse DCT but
// not the upsampling of halved chroma, which differs most at sharp colour
// edges; full-resolution, gray and CMYK files decode the same. Wine's
// encoder ignores WIC's quality and subsampling options and writes quality
// 75 with chroma halved both ways, where the Linux build writes quality 92
// at full resolution.
struct JpegBound {
    // Both limits are inclusive, and both must hold: `largest` catches one pixel far off, `mean` a
    // small shift over the whole picture.
    int largest;
    double mean;
};

// A file together with the distance allowed for it, since that depends on how its chroma is
// sampled.
struct JpegInput {
    InputFile file;
    JpegBound bound;
};

constexpr JpegBound kSameDecoding = {1, 0.01};  // measured: 1 and 0.000, or 0 and 0
constexpr JpegBound kHalvedChroma = {80, 0.75};  // measured: 64 and 0.575, 66 and 0.589
constexpr JpegBound kWrittenByWine = {160, 3.5};  // measured: 129 and 2.948

// Makes five files from one sample: three through the host's own writer, and a gray and a CMYK one
// through the fixture writer.
std::vector<JpegInput> JpegInputs(const RgbImage& sample) {
    test_support::JpegFixture gray;
    gray.width = sample.width;
    gray.height = sample.height;
    gray.components = 1;
    gray.colorSpace = JCS_GRAYSCALE;
    gray.quality = 90;
    // Copied while gray.samples is still empty, so that it takes over the size and quality and no
    // samples. The loop then fills the two side by side.
    test_support::JpegFixture cmyk = gray;
    cmyk.components = 4;
    cmyk.colorSpace = JCS_CMYK;
    for (std::int32_t y = 0; y < sample.height; ++y) {
        const std::uint8_t* row = sample.TopDownRow(y);
        for (std::int32_t x = 0; x < sample.width; ++x) {
            const std::uint8_t* bgr = row + 3 * x;
            // Green counts twice: blue 10, green 20 and red 30 give (10 + 40 + 30) / 4 = 20. The
            // greatest sum is 4 * 255, so the result fits a byte.
            gray.samples.push_back(static_cast<std::uint8_t>((bgr[0] + 2 * bgr[1] + bgr[2]) / 4));
            // Inverted ink, as Adobe's writers store it: 255 is none. Black
            // ink grows from left to right.
            const auto noBlack = static_cast<std::uint8_t>(255 - 96 * x / sample.width);
            // With ink stored inverted, the cyan sample is the red value, magenta the green and
            // yellow the blue, hence the reversed order of the blue-green-red bytes. The black
            // sample falls from 255 at the left edge to no less than 160 at the right, and is 207
            // in the middle.
            cmyk.samples.insert(cmyk.samples.end(), {bgr[2], bgr[1], bgr[0], noBlack});
        }
    }
    return {
        {{"quality92-444.jpg", filter_host::EncodeJpeg(sample)}, kSameDecoding},
        {{"quality75-420.jpg", filter_host::EncodeJpeg(sample, {75, false})}, kHalvedChroma},
        {{"progressive-420.jpg", filter_host::EncodeJpeg(sample, {80, true})}, kHalvedChroma},
        {{"gray.jpg", test_support::EncodeJpegFixture(gray)}, kSameDecoding},
        {{"cmyk.jpg", test_support::EncodeJpegFixture(cmyk)}, kSameDecoding},
    };
}

// The size check has to come first: the -1 and 0 of pictures that do not match would pass both
// limits below. ASSERT returns from this function only, so the calling test goes on to its next
// case.
void ExpectWithin(const Distance& distance, const JpegBound& bound) {
    ASSERT_GE(distance.largest, 0) << "the sizes differ";
    EXPECT_LE(distance.largest, bound.largest);
    EXPECT_LE(distance.mean, bound.mean);
}

// Both programs write a bitmap, which loses nothing, so the distance comes from how each decodes
// the JPEG.
TEST_F(WindowsHostTest, JpegInputsFadeCloseToThePixelsOfTheLinuxBuild) {
    const RgbImage sample = filter_host::ReadImageFile(Setting("SAMPLE_PICTURE"));
    for (const JpegInput& input : JpegInputs(sample)) {
        SCOPED_TRACE(input.file.name);
        ASSERT_FALSE(input.file.bytes.empty());
        const std::string path = Write(input.file.name, input.file.bytes);
        const Distance distance =
            Between(Faded(WindowsHost(), path, "windows.bmp"), Faded(LinuxHost(), path, "linux.bmp"));
        // Printed whether or not the check passes, so that the measured figures beside the bounds
        // can be compared with a new run.
        std::printf("%s in: largest difference %d, mean %.3f\n", input.file.name.c_str(), distance.largest,
                    distance.mean);
        ExpectWithin(distance, input.bound);
    }
}

TEST_F(WindowsHostTest, JpegOutputDecodesCloseToThePixelsOfTheLinuxBuild) {
    // The sample is handed over as a PNG, which loses nothing, so the distance measured below is
    // the loss of the Windows program's JPEG output and not of reading the input. The Linux result
    // is a bitmap for the same reason.
    const std::string input = Write("sample.png", filter_host::EncodePng(filter_host::ReadImageFile(
                                                      Setting("SAMPLE_PICTURE"))));
    const RgbImage exact = Faded(LinuxHost(), input, "linux.bmp");
    const RgbImage decoded = Faded(WindowsHost(), input, "windows.jpg");
    const Bytes file = ReadBytes(Path("windows.jpg"));
    // The name alone does not show that a JPEG was written, and a lossless file under that name
    // could meet the distance bound.
    ASSERT_TRUE(filter_host::LooksLikeJpeg(file.data(), file.size()));
    const Distance distance = Between(decoded, exact);
    std::printf("JPEG out: largest difference %d, mean %.3f\n", distance.largest, distance.mean);
    ExpectWithin(distance, kWrittenByWine);
}

// A phone photo as a camera's libjpeg would write it: stored on its side
// (EXIF orientation 6, "turn 90 degrees clockwise to show"), with the left
// half red and the right half blue, so that shown upright the top is red;
// an ICC profile in two APP2 pieces, 300 dots per inch, a camera name and
// two comments. Full-resolution chroma, so that Wine's decoder and
// libjpeg-turbo give the same pixels.
struct Photo {
    Bytes file;
    // Kept beside the file so that a test can compare the profile taken out of an output byte for
    // byte.
    Bytes profile;
};

constexpr std::int32_t kPhotoWidth = 48;
constexpr std::int32_t kPhotoHeight = 32;

// Overwrites four bytes that must already be there; the vector does not grow. The shifts are 24,
// 16, 8 and 0, so 144 is written as 0, 0, 0, 0x90.
void PutBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// A display profile's header (D50 white, XYZ connection space), a tag
// table of one copyright text, and noise, long enough to need two JPEG
// markers.
Bytes PhotoProfile() {
    // The length field of a JPEG segment has 16 bits, and each ICC segment spends 14 bytes on its
    // own label. That leaves 65519 bytes of profile per segment, so 70000 bytes are split into
    // 65519 and 4481.
    Bytes profile(70000);
    std::mt19937 random(77);
    for (std::uint8_t& byte : profile) {
        byte = static_cast<std::uint8_t>(random());
    }
    // Clears the 128-byte header and the four-byte tag count after it, so header fields not set
    // below are zero. The noise stays from byte 132 on.
    std::fill(profile.begin(), profile.begin() + 132, std::uint8_t{0});
    PutBigEndian32(profile, 0, static_cast<std::uint32_t>(profile.size()));
    PutBigEndian32(profile, 8, 0x02100000);
    // Three fields of four characters at offsets 12, 16 and 20: the device class, the colour space
    // and the connection space. The spaces after RGB and XYZ are padding and belong to the fields.
    const std::string classes = "mntrRGB XYZ ";
    std::copy(classes.begin(), classes.end(), profile.begin() + 12);
    const std::string signature = "acsp";
    std::copy(signature.begin(), signature.end(), profile.begin() + 36);
    // The white point as fixed-point numbers with 16 bits of fraction: 0xF6D6 / 65536 is 0.9642,
    // 0x10000 is 1 and 0xD32D / 65536 is 0.8249.
    PutBigEndian32(profile, 68, 0x0000F6D6);
    PutBigEndian32(profile, 72, 0x00010000);
    PutBigEndian32(profile, 76, 0x0000D32D);
    const std::string text = "made for a test";
    // A text tag starts with its type, then four reserved zero bytes, then the text and a closing
    // zero. The string holds all but that last zero: 4 + 4 + 15 = 23 bytes, so the size written to
    // the table is 24.
    std::string copyright = "text";
    copyright.append(4, '\0');
    copyright += text;
    // The tag table: a count of one at 128, then the entry's name at 132, its offset at 136 and
    // its size at 140. The data follows at once, at 128 + 4 + 12 = 144, and a longer table would
    // have to move it.
    PutBigEndian32(profile, 128, 1);
    std::copy_n("cprt", 4, profile.begin() + 132);
    PutBigEndian32(profile, 136, 144);
    PutBigEndian32(profile, 140, static_cast<std::uint32_t>(copyright.size() + 1));
    std::copy(copyright.begin(), copyright.end(), profile.begin() + 144);
    // Has to be written out, because this byte still holds noise and not a zero.
    profile[144 + copyright.size()] = 0;
    return profile;
}

Photo PhonePhoto() {
    test_support::JpegFixture fixture;
    fixture.width = kPhotoWidth;
    fixture.height = kPhotoHeight;
    fixture.colorSpace = JCS_RGB;
    fixture.quality = 92;
    std::mt19937 random(78);
    for (std::int32_t y = 0; y < kPhotoHeight; ++y) {
        for (std::int32_t x = 0; x < kPhotoWidth; ++x) {
            // One noise value is added to the three channels of a pixel, so red and blue are
            // always 160 apart while the values stay between 40 and 215. The fixture's samples are
            // red first, unlike the blue-first rows of RgbImage.
            const auto noise = static_cast<std::uint8_t>(random() % 16);
            const bool left = x < kPhotoWidth / 2;
            fixture.samples.insert(fixture.samples.end(), {static_cast<std::uint8_t>((left ? 200 : 40) + noise),
                                                           static_cast<std::uint8_t>(40 + noise),
                                                           static_cast<std::uint8_t>((left ? 40 : 200) + noise)});
        }
    }
    // Unit 1 in a JFIF header means dots per inch.
    fixture.densityUnit = 1;
    fixture.xDensity = 300;
    fixture.yDensity = 300;
    // Make "Phone" and orientation 6, little-endian.
    const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                        0x0F, 0x01, 2, 0, 6, 0, 0, 0, 38, 0, 0, 0,
                        0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                        0, 0, 0, 0, 'P', 'h', 'o', 'n', 'e', 0};
    const std::string first = "a day at the sea";
    const std::string second = "taken with a phone";
    // APP1 is the segment that carries EXIF. Offsets in the bytes above count from the "II", after
    // the six-byte label. "Phone" and its zero are six bytes, too many for the four in an entry,
    // so they stand after the directory, at 8 + 2 + 2 * 12 + 4 = 38. The orientation fits in its
    // entry.
    fixture.markers = {{JPEG_APP0 + 1, exif}};
    Photo photo;
    photo.profile = PhotoProfile();
    fixture.iccProfile = photo.profile;
    fixture.markersAfterProfile = {{JPEG_COM, Bytes(first.begin(), first.end())},
                                   {JPEG_COM, Bytes(second.begin(), second.end())}};
    photo.file = test_support::EncodeJpegFixture(fixture);
    return photo;
}

// exiftool's listing of every tag of `path` by group, without the lines
// that name the file and its times on disk. Wine's JPEG encoder halves the
// chroma whatever it is asked, so for a JPEG the sampling line goes too.
std::string MetadataListing(const fs::path& path, const fs::path& scratch) {
    // The options list duplicate tags too, with their specific group and tag names. The prefixes
    // cut out below, and the strings the tests look for, depend on the column widths of this
    // listing, so other options would change them as well.
    const RunResult listing = test_support::RunInShell("exiftool -a -G1 -s " + ShellQuoted(path.string()), scratch);
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    std::string kept;
    std::size_t start = 0;
    while (start < listing.out.size()) {
        const std::size_t end = listing.out.find('\n', start);
        // Where the last line has no line feed, `end` is npos and substr takes whatever is left;
        // `start` then becomes the length, which ends the loop.
        const std::string line = listing.out.substr(start, end - start);
        start = end == std::string::npos ? listing.out.size() : end + 1;
        // rfind with position 0 looks at the start of the line only, so a tag whose value happens
        // to hold one of these texts is kept.
        if (line.rfind("[System]", 0) == 0 || line.rfind("[ExifTool]      ExifToolVersion", 0) == 0 ||
            line.rfind("[File]          YCbCrSubSampling", 0) == 0) {
            continue;
        }
        kept += line + "\n";
    }
    return kept;
}

// Calls RunInShell directly and not WindowsHostTest::Run, which takes carriage returns out: a
// profile is binary and may hold byte 13 anywhere. The std::string carries zero bytes without
// trouble.
Bytes ExtractedProfile(const fs::path& path, const fs::path& scratch) {
    const RunResult extracted = test_support::RunInShell("exiftool -b -ICC_Profile " + ShellQuoted(path.string()),
                                                         scratch);
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    return Bytes(extracted.out.begin(), extracted.out.end());
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search goes on after the text just put in, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text is found at every step and the
// loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The options go before the input and output on the command line. The extension includes its dot
// and decides the output's format.
struct MetadataRun {
    std::vector<std::string> options;
    std::string extension;
};

// exiftool's listing of each program's output and its warnings, the
// output's folder in them named OUT.
struct BothOutputs {
    // In both arrays index 0 is the Linux program and index 1 the Windows one.
    std::string listings[2];
    std::string warnings[2];
};

// Runs the two programs on one input and expects equal listings and warnings. A caller can
// therefore look at the Linux listing alone: once the two are equal, what it finds there holds for
// Windows too.
BothOutputs RunBoth(const WindowsHostTest& test, const std::string& input, const MetadataRun& run) {
    BothOutputs outputs;
    const Host hosts[2] = {LinuxHost(), WindowsHost()};
    for (int i = 0; i < 2; ++i) {
        const fs::path outputFolder = test.Path(i == 0 ? "linux" : "windows");
        // Succeeds when the folder is already there, as it is from the second call in a test on.
        // The output has the same name in both folders, so only the folder differs between the two
        // programs' messages.
        fs::create_directories(outputFolder);
        const fs::path output = outputFolder / ("out" + run.extension);
        std::vector<std::string> arguments = run.options;
        arguments.insert(arguments.end(), {input, output.string()});
        const RunResult result = test.Run(hosts[i], arguments);
        EXPECT_EQ(result.exitCode, 0) << hosts[i].name << ": " << result.err;
        // The messages may name the output's path, which differs by folder; with a common word in
        // its place the two can be compared.
        outputs.warnings[i] = Replaced(result.err, outputFolder.string(), "OUT");
        outputs.listings[i] = MetadataListing(output, test.Path(""));
    }
    EXPECT_EQ(outputs.listings[1], outputs.listings[0]);
    EXPECT_EQ(outputs.warnings[1], outputs.warnings[0]);
    return outputs;
}

TEST_F(WindowsHostTest, APhotosMetadataComesOutAsTheLinuxBuildWritesIt) {
    const Photo photo = PhonePhoto();
    ASSERT_FALSE(photo.file.empty());
    const std::string input = Write("photo.jpg", photo.file);
    // Each of the three formats is written without options, with --strip and with --auto-orient.
    const std::vector<MetadataRun> runs = {
        {{}, ".jpg"}, {{"--strip"}, ".jpg"}, {{"--auto-orient"}, ".jpg"},
        {{}, ".bmp"}, {{"--strip"}, ".bmp"}, {{"--auto-orient"}, ".bmp"},
        {{}, ".png"}, {{"--strip"}, ".png"}, {{"--auto-orient"}, ".png"},
    };
    for (const MetadataRun& run : runs) {
        SCOPED_TRACE(testing::PrintToString(run.options) + " to " + run.extension);
        const BothOutputs outputs = RunBoth(*this, input, run);
        const std::string& linuxListing = outputs.listings[0];
        const std::string& warning = outputs.warnings[0];
        // The whole option list is compared, so a run with two options would count as neither
        // stripped nor upright.
        const bool stripped = run.options == std::vector<std::string>{"--strip"};
        const bool upright = run.options == std::vector<std::string>{"--auto-orient"};
        if (run.extension == ".jpg") {
            // Comparing with the expected truth value checks both ways: the tag must be there when
            // it should be kept and gone when it should not. Turning the picture upright does not
            // drop the tag but sets it to normal, since a kept "Rotate 90 CW" would make a viewer
            // turn the picture again.
            EXPECT_EQ(Contains(linuxListing, "Orientation                     : Rotate 90 CW"), !stripped && !upright) << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "Orientation                     : Horizontal (normal)"), upright) << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "[File]          Comment                         : a day at the sea"), !stripped)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "ProfileCopyright                : made for a test"), !stripped)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "[JFIF]          XResolution                     : 300"), !stripped) << linuxListing;
            // The stored picture is 48 wide and 32 high; a quarter turn swaps the two.
            EXPECT_TRUE(Contains(linuxListing, upright ? "ImageWidth                      : 32"
                                                : "ImageWidth                      : 48"))
                << linuxListing;
            EXPECT_EQ(warning, "");
            if (!stripped) {
                // The listing shows the profile's fields but not the noise that fills most of it,
                // so the bytes are compared too. Two APP2 pieces joined in the wrong order would
                // show here.
                EXPECT_TRUE(ExtractedProfile(Path("windows") / "out.jpg", Path("")) == photo.profile)
                    << "the profile's bytes are the input's";
            }
        } else if (run.extension == ".png") {
            EXPECT_EQ(Contains(linuxListing, "Orientation                     : Rotate 90 CW"), !stripped && !upright)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "Orientation                     : Horizontal (normal)"), upright)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "Comment                         : a day at the sea"), !stripped)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "ProfileCopyright                : made for a test"), !stripped)
                << linuxListing;
            // PNG counts pixels per metre: 300 / 0.0254 = 11811.02, kept as 11811.
            EXPECT_EQ(Contains(linuxListing, "PixelsPerUnitX                  : 11811"), !stripped) << linuxListing;
            EXPECT_EQ(warning, "");
            if (!stripped) {
                EXPECT_TRUE(ExtractedProfile(Path("windows") / "out.png", Path("")) == photo.profile)
                    << "the profile's bytes are the input's";
            }
        } else {
            EXPECT_EQ(Contains(linuxListing, "PixelsPerMeterX                 : 11811"), !stripped) << linuxListing;
            // A bitmap keeps the resolution but not the rest, so a warning is expected unless
            // --strip has already asked for the metadata to go.
            EXPECT_EQ(warning.empty(), stripped) << warning;
            EXPECT_EQ(Contains(warning, "BMP cannot hold the ICC profile, the EXIF data and the text"), !stripped)
                << warning;
        }
    }
}

// libpng hands the file over in pieces, so each is added at the end. The pointer is the one given
// to png_set_write_fn and must be a Bytes.
void AppendPngBytes(png_structp png, png_bytep data, std::size_t length) {
    auto* output = static_cast<Bytes*>(png_get_io_ptr(png));
    output->insert(output->end(), data, data + length);
}

// Does nothing, as the bytes are already in memory. It is still needed: given a null flush
// function, libpng uses its own, which treats the pointer as a FILE.
void FlushNoPngBytes(png_structp) {}

// The photo's picture as libpng writes it with every metadata chunk a PNG
// may carry here: iCCP, eXIf (orientation 6), pHYs (300 dots per inch),
// and text in tEXt, zTXt and iTXt.
bool WritePngPhoto(png_structp png, png_infop info, const Bytes* profile, const Bytes* exif,
                   std::vector<png_bytep>* rows, Bytes* file) {
    // On an error libpng jumps back here and the function returns false. Such a jump runs no
    // destructors, so the vectors belong to the caller and come in as pointers, and the locals are
    // plain arrays. An object with a destructor must not be added below this line.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, file, AppendPngBytes, FlushNoPngBytes);
    png_set_IHDR(png, info, kPhotoWidth, kPhotoHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "test profile", PNG_COMPRESSION_TYPE_BASE, profile->data(),
                 static_cast<png_uint_32>(profile->size()));
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()), const_cast<png_bytep>(exif->data()));
    png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
    // Arrays and not literals, because the key and text members of png_text are pointers to
    // non-const char.
    char comment[] = "Comment";
    char commentText[] = "a day at the sea";
    char title[] = "Title";
    char titleText[] = "the sea, compressed";
    char description[] = "Description";
    // UTF-8 text beyond ASCII, for iTXt. The literal is split before the "e" because a hex escape
    // takes in each hex digit that follows, and "e" is one.
    char descriptionText[] = "gr\xC3\xBC\xC3\x9F" "e";
    png_text texts[3] = {};
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = comment;
    texts[0].text = commentText;
    texts[1].compression = PNG_TEXT_COMPRESSION_zTXt;
    texts[1].key = title;
    texts[1].text = titleText;
    texts[2].compression = PNG_ITXT_COMPRESSION_NONE;
    texts[2].key = description;
    texts[2].text = descriptionText;
    png_set_text(png, info, texts, 3);
    // Writes the chunks set so far ahead of the image data, so the png_set calls must come before
    // it. The null passed to png_write_end adds no further metadata after the image.
    png_write_info(png, info);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    return true;
}

// Draws the same red and blue halves as PhonePhoto, with noise from another seed, and returns the
// finished file, or nothing if libpng failed.
Bytes PngPhoto() {
    Bytes pixels;
    std::mt19937 random(79);
    for (std::int32_t y = 0; y < kPhotoHeight; ++y) {
        for (std::int32_t x = 0; x < kPhotoWidth; ++x) {
            const auto noise = static_cast<std::uint8_t>(random() % 16);
            const bool left = x < kPhotoWidth / 2;
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>((left ? 200 : 40) + noise),
                                         static_cast<std::uint8_t>(40 + noise),
                                         static_cast<std::uint8_t>((left ? 40 : 200) + noise)});
        }
    }
    std::vector<png_bytep> rows;
    // The row pointers are taken only once `pixels` is complete, because an insertion may move its
    // storage.
    for (std::int32_t y = 0; y < kPhotoHeight; ++y) {
        rows.push_back(pixels.data() + static_cast<std::size_t>(y) * 3 * kPhotoWidth);
    }
    const Bytes profile = PhotoProfile();
    // The eXIf chunk starts at the byte-order mark, without the label a JPEG puts before it. This
    // one is big-endian and has one entry, orientation 6; a two-byte value sits in the first half
    // of its four-byte field, hence 0, 6, 0, 0.
    const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes file;
    const bool written = WritePngPhoto(png, info, &profile, &exif, &rows, &file);
    // Reached after success and after failure alike, as WritePngPhoto returns in both cases. A
    // half-written file is then dropped in favour of an empty one, which the test checks for.
    png_destroy_write_struct(&png, &info);
    return written ? file : Bytes{};
}

TEST_F(WindowsHostTest, APngPhotosMetadataComesOutAsTheLinuxBuildWritesIt) {
    const Bytes photo = PngPhoto();
    ASSERT_FALSE(photo.empty());
    const std::string input = Write("photo.png", photo);
    const std::vector<MetadataRun> runs = {
        {{}, ".png"}, {{"--strip"}, ".png"}, {{"--auto-orient"}, ".png"},
        {{}, ".jpg"}, {{"--auto-orient"}, ".jpg"}, {{}, ".bmp"},
    };
    for (const MetadataRun& run : runs) {
        SCOPED_TRACE(testing::PrintToString(run.options) + " to " + run.extension);
        const BothOutputs outputs = RunBoth(*this, input, run);
        const std::string& linuxListing = outputs.listings[0];
        const bool stripped = run.options == std::vector<std::string>{"--strip"};
        const bool upright = run.options == std::vector<std::string>{"--auto-orient"};
        if (run.extension != ".bmp") {
            EXPECT_EQ(Contains(linuxListing, "Orientation                     : Rotate 90 CW"), !stripped && !upright)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "ProfileCopyright                : made for a test"), !stripped)
                << linuxListing;
            EXPECT_EQ(Contains(linuxListing, "a day at the sea"), !stripped) << linuxListing;
        }
        // A PNG can hold the three texts, so no warning is expected, stripped or not. The runs to
        // the other formats do not use --strip, so there the warning must appear.
        if (run.extension == ".png") {
            EXPECT_EQ(Contains(linuxListing, "the sea, compressed"), !stripped) << linuxListing;
            EXPECT_EQ(outputs.warnings[0], "");
        } else {
            EXPECT_NE(outputs.warnings[0], "") << "names the text the output cannot hold";
        }
    }
}

// The picture shown upright has its red half on top; stored, on the left.
// The fade keeps the middle and blends the rest towards white, which keeps
// red redder than blue wherever it leaves any colour.
bool RedAbove(const RgbImage& image) {
    // Looks at the middle column, a quarter and three quarters of the way down: rows 12 and 36 at
    // column 16 of a picture 32 wide and 48 high. In a pixel, [2] is red and [0] is blue. The
    // source has them 160 apart, so 60 leaves room for the fade and for JPEG loss.
    const std::uint8_t* top = image.TopDownRow(image.height / 4) + 3 * (image.width / 2);
    const std::uint8_t* bottom = image.TopDownRow(3 * image.height / 4) + 3 * (image.width / 2);
    return top[2] > top[0] + 60 && bottom[0] > bottom[2] + 60;
}

// The same test across the picture: columns 12 and 36 of row 16 when it is 48 wide and 32 high.
bool RedLeft(const RgbImage& image) {
    const std::uint8_t* left = image.TopDownRow(image.height / 2) + 3 * (image.width / 4);
    const std::uint8_t* right = image.TopDownRow(image.height / 2) + 3 * (3 * image.width / 4);
    return left[2] > left[0] + 60 && right[0] > right[2] + 60;
}

TEST_F(WindowsHostTest, AutoOrientTurnsThePhotoUprightAsTheLinuxBuildDoes) {
    const std::string input = Write("photo.jpg", PhonePhoto().file);
    const RgbImage onLinux = Faded(LinuxHost(), input, "linux.jpg");
    const RgbImage windows = Faded(WindowsHost(), input, "windows.jpg");
    ASSERT_EQ(windows.width, kPhotoWidth);
    // Shows that the turn comes from the option: without it the picture stays on its side, so the
    // later checks cannot pass by chance.
    EXPECT_TRUE(RedLeft(windows)) << "as stored, without --auto-orient";
    EXPECT_TRUE(RedLeft(onLinux));

    for (const char* extension : {".bmp", ".jpg"}) {
        SCOPED_TRACE(extension);
        const std::string linuxOutput = Path(std::string("linux-upright") + extension).string();
        const std::string windowsOutput = Path(std::string("windows-upright") + extension).string();
        ASSERT_EQ(Run(LinuxHost(), {"--auto-orient", input, linuxOutput}).exitCode, 0);
        const RunResult result = Run(WindowsHost(), {"--auto-orient", input, windowsOutput});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const RgbImage linuxUpright = filter_host::ReadImageFile(linuxOutput);
        const RgbImage windowsUpright = filter_host::ReadImageFile(windowsOutput);
        // Width and height have changed places. This is asserted first, so that the colour samples
        // are not read from a picture of the wrong shape.
        ASSERT_EQ(windowsUpright.width, kPhotoHeight);
        ASSERT_EQ(windowsUpright.height, kPhotoWidth);
        EXPECT_TRUE(RedAbove(windowsUpright));
        EXPECT_TRUE(RedAbove(linuxUpright));
        // Wine's encoder halves the chroma, which blurs the sharp red and
        // blue edge; the BMPs show the pixels themselves.
        if (extension == std::string(".bmp")) {
            ExpectWithin(Between(windowsUpright, linuxUpright), kSameDecoding);
        }
    }
}

TEST_F(WindowsHostTest, ABitmapsResolutionIsKeptAsOnLinux) {
    RgbImage picture = test_support::RandomPicture(kWidth, kHeight, 12);
    // The two directions differ on purpose, so that a swap shows: 11811 per metre is 300 per inch,
    // and 5906 * 0.0254 = 150.01 is 150. The vertical value is the one looked for below, per metre
    // in a bitmap and per inch in a JPEG.
    picture.metadata.resolution = filter_host::ImageMetadata::Resolution{11811, 5906, true};
    const std::string input = Write("dense.bmp", filter_host::EncodeBmp(picture));
    for (const char* extension : {".bmp", ".jpg"}) {
        SCOPED_TRACE(extension);
        const BothOutputs outputs = RunBoth(*this, input, {{}, extension});
        EXPECT_EQ(outputs.warnings[0], "");
        EXPECT_TRUE(Contains(outputs.listings[0], extension == std::string(".bmp")
                                                      ? "PixelsPerMeterY                 : 5906"
                                                      : "YResolution                     : 150"))
            << outputs.listings[0];
    }
}

TEST_F(WindowsHostTest, OutputMayBeTheInputAndBatchesRunInParallel) {
    const RgbImage picture = test_support::RandomPicture(kWidth, kHeight, 3);
    const std::string same = Write("same.png", filter_host::EncodePng(picture));
    // Has to be made before the next run, which replaces same.png with its own faded result.
    const RgbImage onLinux = Faded(LinuxHost(), same, "linux.png");
    const RunResult inPlace = Run(WindowsHost(), {same, same});
    ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err;
    EXPECT_TRUE(filter_host::ReadImageFile(same).pixels == onLinux.pixels);

    fs::create_directory(Path("windows-out"));
    fs::create_directory(Path("linux-out"));
    std::vector<std::string> inputs;
    // The widths run from 20 to 26 and the seeds differ, so an output written under another
    // input's name would be noticed. PNG and BMP inputs alternate within the one batch.
    for (std::uint32_t i = 0; i < 7; ++i) {
        const RgbImage batchPicture = test_support::RandomPicture(20 + static_cast<std::int32_t>(i), 30, 30 + i);
        const std::string name = "batch" + std::to_string(i) + (i % 2 == 0 ? ".png" : ".bmp");
        inputs.push_back(Write(name, i % 2 == 0 ? filter_host::EncodePng(batchPicture)
                                                : filter_host::EncodeBmp(batchPicture)));
    }
    for (const char* output : {"windows-out", "linux-out"}) {
        std::vector<std::string> arguments = {"-j", "3", "-o", Path(output).string()};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        // The first letter of the folder's name picks the program: 'w' for windows-out, otherwise
        // Linux.
        const RunResult batch = Run(output[0] == 'w' ? WindowsHost() : LinuxHost(), arguments);
        ASSERT_EQ(batch.exitCode, 0) << output << ": " << batch.err;
        EXPECT_EQ(batch.err, "") << output;
    }
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const std::string name = fs::path(input).filename().string();
        EXPECT_TRUE(filter_host::ReadImageFile((Path("windows-out") / name).string()).pixels ==
                    filter_host::ReadImageFile((Path("linux-out") / name).string()).pixels);
    }
    // Lists the scratch folder itself, where same.png was replaced, and counts names that start
    // with a dot. The output folders are not entered.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& name) { return name[0] == '.'; }), 0)
        << "no temporary file is left";
}

TEST_F(WindowsHostTest, InfoNamesTheFilterOfEitherModule) {
    // Once with the module found by default and once with it named; the same answer is expected.
    const std::vector<std::vector<std::string>> runs = {{"--info"}, {"--info", "--module", Setting("WINDOWS_MODULE")}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(WindowsHost(), arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("oval_fade.dll"), std::string::npos) << result.out;
        // The ID is the four letters read as a little-endian number: C, N, T and S are 0x43, 0x4E,
        // 0x54 and 0x53, with the first letter in the lowest byte.
        EXPECT_NE(result.out.find("filter ID: 0x53544E43 \"CNTS\"\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("ID list: \"CNTS;\"\n  entry: CNTS\n"), std::string::npos) << result.out;
    }
}

// A copy of the program elsewhere finds no module until one is put beside it.
TEST_F(WindowsHostTest, DefaultModuleIsTheDllBesideTheProgram) {
    const Host windows = WindowsHost();
    const fs::path copy = Path("bin") / "filter-host.exe";
    fs::create_directory(Path("bin"));
    // Only the program is copied, so the first run has no module beside it. The command's last
    // word is then pointed at the copy, while the runner and prefix stay as they were.
    fs::copy_file(windows.command.back(), copy);
    Host moved = windows;
    moved.command.back() = copy.string();
    const RunResult alone = Run(moved, {"--info"});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_NE(alone.err.find("cannot find the oval-fade module (looked for '"), std::string::npos) << alone.err;
    // Only the end of the path is compared, with the backslashes of a Windows path; what comes
    // before it depends on how Wine names the scratch folder.
    EXPECT_NE(alone.err.find("\\bin\\oval_fade.dll'); name one with --module"), std::string::npos) << alone.err;
    fs::copy_file(Setting("WINDOWS_MODULE"), Path("bin") / "oval_fade.dll");
    const RunResult beside = Run(moved, {"--info"});
    EXPECT_EQ(beside.exitCode, 0) << beside.err;
    EXPECT_NE(beside.out.find("\\bin\\oval_fade.dll\n"), std::string::npos) << beside.out;
}

TEST_F(WindowsHostTest, HelpVersionAndUsageErrorsAsOnLinux) {
    const RunResult version = Run(WindowsHost(), {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, Run(LinuxHost(), {"--version"}).out);
    // The help of the Linux program, and then what differs on Windows.
    const RunResult help = Run(WindowsHost(), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    const std::string linuxHelp = Run(LinuxHost(), {"--help"}).out;
    // Must be an ASSERT: if the Windows help were shorter than the Linux one, the substr below
    // would start past its end and throw.
    ASSERT_EQ(help.out.substr(0, linuxHelp.size()), linuxHelp);
    const std::string differences = help.out.substr(linuxHelp.size());
    EXPECT_EQ(differences.rfind("\nOn Windows, unlike Linux: ", 0), 0u) << differences;
    for (const char* named : {"JPEG", "--quality", "--sampling", "BMP", "metadata"}) {
        EXPECT_NE(differences.find(named), std::string::npos) << named << " in " << differences;
    }
    EXPECT_EQ(differences.find("--png-compression"), std::string::npos) << "it works as on Linux: " << differences;
    // Each of these is refused for the command line itself, with exit code 2, where a bad input
    // gives 1. None of the files named exists. Among the cases are no jobs, an empty module name,
    // a number with a space before it, and two inputs that would share one output name.
    const std::vector<std::vector<std::string>> usages = {
        {}, {"only-input.png"}, {"a.png", "b.png", "c.png"}, {"--bogus", "a.png", "b.png"},
        {"-j", "0", "-o", "out", "a.png"}, {"-o", "out"}, {"--module"}, {"-o", "out", "x/a.png", "y/a.png"},
        {"a.png", "out.gif"}, {"--module=", "a.png", "b.png"}, {"--threads", " 4", "a.png", "b.png"},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult onWindows = Run(WindowsHost(), arguments);
        EXPECT_EQ(onWindows.exitCode, 2);
        EXPECT_NE(onWindows.err.find("Try 'filter-host --help'."), std::string::npos) << onWindows.err;
    }
}

TEST_F(WindowsHostTest, BadInputsFailNamingTheFileAndLeaveEverythingAsItWas) {
    const test_support::BadRunPlace place{folder, Setting("TEXT_FILE"), Setting("NO_FACTORY_MODULE"),
                                          Setting("NULL_FACTORY_MODULE")};
    for (const test_support::BadRun& bad : test_support::BadRuns()) {
        SCOPED_TRACE(bad.name);
        std::string named;
        // Sets up the case in the folder, and fills in `named` with the text the error must
        // contain. It has to run before the snapshot, so that the files it makes count as already
        // there.
        const std::vector<std::string> arguments = bad.prepare(place, named);
        const auto before = Snapshot(folder);
        const RunResult result = Run(WindowsHost(), arguments);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(bad.advice), std::string::npos) << result.err;
        EXPECT_TRUE(Snapshot(folder) == before) << "a file was written, removed or changed";
        // Empties the folder but keeps it, so that the next case starts as the first one did.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    }
}

}  // namespace
