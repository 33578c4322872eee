// A JPEG faded into a JPEG by filter-host, held to what libjpeg decodes:
// where the fade keeps the picture, the output decodes to the input's own
// pixels, with smooth and with plain chroma upsampling; where it is white,
// to white; in the band, as close to the exact fade as cjpeg's full
// encoding of it at the input's settings. Inputs are made by cjpeg in each
// sampling, progressive, with restart markers, arithmetic coded, gray and
// at sizes with partial MCUs.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "jpeg_kept_blocks.h"
#include "jpeg_library.h"
#include "oval_fade_reference.h"
#include "program_runs.h"
#include "worker_pool.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// A file's bytes as the host holds what it reads.
filter_host::PixelBytes Held(const Bytes& file) {
    return filter_host::PixelBytes(file.begin(), file.end());
}

// The place of pixel (x, y) among a picture's pixels, row by row.
std::size_t Index(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Pixels top row first, three bytes each, as libjpeg gives them.
struct Picture {
    int width = 0;
    int height = 0;
    int components = 3;
    std::vector<std::uint8_t> samples;

    const std::uint8_t* At(int x, int y) const {
        return samples.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x)) * 3;
    }
};

// A camera-like picture: smooth colour, edges of shapes, and grain, the same
// for the same seed.
Picture PhotoLike(int width, int height, std::uint32_t seed) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.samples.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint32_t state = seed;
    const auto grain = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>(state >> 28) - 8;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width;
            const double v = static_cast<double>(y) / height;
            double red = 128 + 100 * std::sin(6.0 * u + 2.0 * v);
            double green = 120 + 90 * std::cos(5.0 * v - 3.0 * u);
            double blue = 110 + 80 * std::sin(4.0 * (u + v));
            if ((x / 23 + y / 17) % 5 == 0) {
                red = 255 - red;
                blue = 40;
            }
            const double dx = u - 0.5;
            const double dy = v - 0.45;
            if (dx * dx + dy * dy < 0.02) {
                green = 230;
            }
            std::uint8_t* pixel = picture.samples.data() +
                                  (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)) * 3;
            pixel[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(red) + grain(), 0, 255));
            pixel[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(green) + grain(), 0, 255));
            pixel[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(blue) + grain(), 0, 255));
        }
    }
    return picture;
}

Bytes Ppm(const Picture& picture) {
    const std::string header = "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), picture.samples.begin(), picture.samples.end());
    return bytes;
}

struct TestFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void LeaveOnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<TestFailure*>(info->err)->jump, 1);
}

// Decodes with libjpeg's defaults but for the upsampling chosen; false when
// libjpeg fails. Only trivially destructible objects live in this frame.
bool DecodeInto(const Bytes* file, bool smoothUpsampling, jpeg_decompress_struct* info, Picture* picture,
                std::uint8_t** rows) {
    TestFailure failure;
    info->err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = LeaveOnError;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(info, TRUE);
    info->out_color_space = JCS_RGB;
    info->do_fancy_upsampling = smoothUpsampling ? TRUE : FALSE;
    jpeg_start_decompress(info);
    if (static_cast<int>(info->output_width) != picture->width ||
        static_cast<int>(info->output_height) != picture->height) {
        jpeg_destroy_decompress(info);
        return false;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = rows[info->output_scanline];
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    jpeg_destroy_decompress(info);
    return true;
}

Picture Decode(const Bytes& file, bool smoothUpsampling) {
    const filter_host::RgbImage sized = filter_host::ReadJpeg(file.data(), file.size());
    Picture picture;
    picture.width = sized.width;
    picture.height = sized.height;
    picture.samples.resize(static_cast<std::size_t>(sized.width) * static_cast<std::size_t>(sized.height) * 3);
    std::vector<std::uint8_t*> rows;
    for (int y = 0; y < picture.height; ++y) {
        rows.push_back(picture.samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) * 3);
    }
    jpeg_decompress_struct info{};
    EXPECT_TRUE(DecodeInto(&file, smoothUpsampling, &info, &picture, rows.data()));
    return picture;
}

// The picture in the module's layout, faded by the reference effect, and
// back.
Picture ExactFade(const Picture& picture) {
    filter_host::RgbImage image(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y) {
        std::uint8_t* row = image.TopDownRow(y);
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* pixel = picture.At(x, y);
            row[3 * x] = pixel[2];
            row[3 * x + 1] = pixel[1];
            row[3 * x + 2] = pixel[0];
        }
    }
    reference::Fade(image.width, image.height, image.pixels.data(), image.pixels.data());
    Picture faded = picture;
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = image.TopDownRow(y);
        for (int x = 0; x < picture.width; ++x) {
            std::uint8_t* pixel = faded.samples.data() + Index(x, y, picture.width) * 3;
            pixel[0] = row[3 * x + 2];
            pixel[1] = row[3 * x + 1];
            pixel[2] = row[3 * x];
        }
    }
    return faded;
}

bool SamePixel(const Picture& a, const Picture& b, int x, int y) {
    return std::equal(a.At(x, y), a.At(x, y) + 3, b.At(x, y));
}

bool WhitePixel(const Picture& a, int x, int y) {
    const std::uint8_t* pixel = a.At(x, y);
    return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255;
}

// Counts over a mask with a summed-area table, so that "every pixel within
// a box around p" is one lookup.
class BoxCounter {
public:
    BoxCounter(int width, int height, const std::vector<bool>& mask)
        : columns(width + 1), sums(static_cast<std::size_t>(width + 1) * static_cast<std::size_t>(height + 1), 0) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Sum(x + 1, y + 1) = Sum(x, y + 1) + Sum(x + 1, y) - Sum(x, y) +
                                    (mask[Index(x, y, width)] ? 1 : 0);
            }
        }
        rows = height + 1;
    }

    // Set pixels in the box of radius (rx, ry) around (x, y), clipped.
    long Around(int x, int y, int rx, int ry) {
        const int left = std::max(0, x - rx);
        const int top = std::max(0, y - ry);
        const int right = std::min(columns - 1, x + rx + 1);
        const int bottom = std::min(rows - 1, y + ry + 1);
        return Sum(right, bottom) - Sum(left, bottom) - Sum(right, top) + Sum(left, top);
    }

    long BoxArea(int x, int y, int rx, int ry) const {
        return static_cast<long>(std::min(columns - 1, x + rx + 1) - std::max(0, x - rx)) *
               (std::min(rows - 1, y + ry + 1) - std::max(0, y - ry));
    }

private:
    long& Sum(int x, int y) { return sums[Index(x, y, columns)]; }

    int columns;
    int rows = 0;
    std::vector<long> sums;
};

struct ErrorFigures {
    int maximum = 0;
    double mean = 0.0;
    long pixels = 0;
};

ErrorFigures BandError(const Picture& decoded, const Picture& exact, const std::vector<bool>& band) {
    ErrorFigures figures;
    double total = 0.0;
    for (int y = 0; y < exact.height; ++y) {
        for (int x = 0; x < exact.width; ++x) {
            if (!band[Index(x, y, exact.width)]) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const int error = std::abs(decoded.At(x, y)[c] - exact.At(x, y)[c]);
                figures.maximum = std::max(figures.maximum, error);
                total += error;
            }
            ++figures.pixels;
        }
    }
    figures.mean = figures.pixels == 0 ? 0.0 : total / (3.0 * static_cast<double>(figures.pixels));
    return figures;
}

class Scratch {
public:
    Scratch() : folder(fs::temp_directory_path() / ("jpeg_kept_blocks_" + std::to_string(::getpid()))) {
        fs::create_directories(folder);
    }
    ~Scratch() { fs::remove_all(folder); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path Path(const std::string& name) const { return folder / name; }

    // cjpeg's file of `picture` with `options`.
    Bytes Cjpeg(const Picture& picture, const std::string& options) const {
        test_support::WriteBytes(Path("in.ppm"), Ppm(picture));
        const test_support::RunResult run = test_support::RunInShell(
            std::string(CJPEG_PATH) + " " + options + " -outfile " + test_support::ShellQuoted(Path("made.jpg").string()) +
                " " + test_support::ShellQuoted(Path("in.ppm").string()),
            folder);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return test_support::ReadBytes(Path("made.jpg"));
    }

    // filter-host's output for `input` with `arguments` before the files.
    Bytes FilterHost(const Bytes& input, const std::string& arguments, std::string* warnings = nullptr) const {
        test_support::WriteBytes(Path("input.jpg"), input);
        fs::remove(Path("output.jpg"));
        const test_support::RunResult run = test_support::RunInShell(
            std::string(FILTER_HOST_PATH) + " " + arguments + " " + test_support::ShellQuoted(Path("input.jpg").string()) +
                " " + test_support::ShellQuoted(Path("output.jpg").string()),
            folder);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        if (warnings != nullptr) {
            *warnings = run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        return test_support::ReadBytes(Path("output.jpg"));
    }

private:
    fs::path folder;
};

struct SamplingCase {
    const char* name;
    int width;
    int height;
    const char* cjpegOptions;
    int mcuWidth;   // pixels an MCU spans, for the reach of its blocks
    int mcuHeight;
};

const SamplingCase kSamplingCases[] = {
    {"444", 320, 240, "-quality 90 -sample 1x1", 8, 8},
    {"422", 320, 240, "-quality 85 -sample 2x1", 16, 8},
    {"420", 320, 240, "-quality 75 -sample 2x2", 16, 16},
    {"440", 320, 240, "-quality 80 -sample 1x2", 8, 16},
    {"411", 320, 240, "-quality 80 -sample 4x1", 32, 8},
    {"gray", 320, 240, "-quality 80 -grayscale", 8, 8},
    {"progressive_420", 320, 240, "-quality 80 -progressive -sample 2x2", 16, 16},
    {"progressive_444", 256, 192, "-quality 92 -progressive -sample 1x1", 8, 8},
    {"restarts_420", 320, 240, "-quality 80 -restart 3B -sample 2x2", 16, 16},
    {"restart_rows_progressive", 320, 240, "-quality 80 -restart 1 -progressive -sample 2x1", 16, 8},
    {"arithmetic_420", 320, 240, "-quality 80 -arithmetic -sample 2x2", 16, 16},
    {"arithmetic_progressive_restarts", 256, 192, "-quality 80 -arithmetic -progressive -restart 2B -sample 2x1", 16, 8},
    {"odd_size_420", 203, 157, "-quality 80 -sample 2x2", 16, 16},
    {"odd_size_411", 261, 101, "-quality 85 -sample 4x1", 32, 8},
    {"odd_size_440", 99, 141, "-quality 70 -sample 1x2", 8, 16},
    {"tiny_420", 9, 7, "-quality 80 -sample 2x2", 16, 16},
    {"optimised_low_quality", 288, 200, "-quality 30 -optimize -sample 2x2", 16, 16},
    // A luma DC step of 24: white rounded to the nearest step decodes to 254.
    {"coarse_dc_step", 256, 192, "-quality 33 -sample 2x2", 16, 16},
    {"mixed_chroma_scales", 256, 192, "-quality 85 -sample 2x2,2x1,1x2", 16, 16},
    {"chroma_finer_than_luma", 256, 192, "-quality 85 -sample 1x1,2x2,2x2", 16, 16},
    {"410", 256, 192, "-quality 85 -sample 4x2", 32, 16},
    {"progressive_own_scans", 256, 192, "-quality 85 -sample 2x2 -scans " PROGRESSIVE_SCANS_PATH, 16, 16},
    {"sequential_scan_a_component", 256, 192, "-quality 85 -sample 2x1 -scans " SEQUENTIAL_SCANS_PATH, 16, 8},
};

class KeptBlocks : public ::testing::TestWithParam<SamplingCase> {};

// Pixels whose whole neighbourhood, as far as any block covering them
// reaches, holds `mask`: there every block a decoder uses is of one kind.
std::vector<bool> Interior(const Picture& picture, const std::vector<bool>& mask, int reachX, int reachY) {
    BoxCounter counter(picture.width, picture.height, mask);
    std::vector<bool> interior(mask.size(), false);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            interior[Index(x, y, picture.width)] =
                counter.Around(x, y, reachX, reachY) == counter.BoxArea(x, y, reachX, reachY);
        }
    }
    return interior;
}

TEST_P(KeptBlocks, KeepsTheMiddleWhitensTheOutsideAndCodesTheBandAsWellAsAFullEncoding) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 7), test.cjpegOptions);
    ASSERT_FALSE(input.empty());
    const Bytes output = scratch.FilterHost(input, "");
    ASSERT_FALSE(output.empty());

    const Picture decoded = Decode(input, true);
    const Picture exact = ExactFade(decoded);
    const std::size_t pixels = decoded.samples.size() / 3;
    std::vector<bool> kept(pixels);
    std::vector<bool> white(pixels);
    std::vector<bool> band(pixels);
    for (int y = 0; y < decoded.height; ++y) {
        for (int x = 0; x < decoded.width; ++x) {
            const std::size_t i = Index(x, y, decoded.width);
            kept[i] = SamePixel(decoded, exact, x, y);
            white[i] = !kept[i] && WhitePixel(exact, x, y);
            band[i] = !kept[i] && !white[i];
        }
    }
    // Any block that covers a pixel lies within one MCU and the reach of
    // smooth upsampling of it.
    const int reachX = test.mcuWidth + test.mcuWidth / 8;
    const int reachY = test.mcuHeight + test.mcuHeight / 8;
    const std::vector<bool> keptInterior = Interior(decoded, kept, reachX, reachY);
    // White in the exact fade, whether or not the input is white there too.
    std::vector<bool> whiteOrOutside(pixels);
    for (int y = 0; y < decoded.height; ++y) {
        for (int x = 0; x < decoded.width; ++x) {
            whiteOrOutside[Index(x, y, decoded.width)] = WhitePixel(exact, x, y);
        }
    }
    const std::vector<bool> whiteInterior = Interior(decoded, whiteOrOutside, reachX, reachY);

    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth upsampling" : "plain upsampling");
        const Picture before = Decode(input, smooth);
        const Picture after = Decode(output, smooth);
        long keptChecked = 0;
        long keptDiffering = 0;
        long whiteChecked = 0;
        long whiteDiffering = 0;
        for (int y = 0; y < decoded.height; ++y) {
            for (int x = 0; x < decoded.width; ++x) {
                const std::size_t i = Index(x, y, decoded.width);
                if (keptInterior[i]) {
                    ++keptChecked;
                    keptDiffering += SamePixel(before, after, x, y) ? 0 : 1;
                }
                if (whiteInterior[i]) {
                    ++whiteChecked;
                    whiteDiffering += WhitePixel(after, x, y) ? 0 : 1;
                }
            }
        }
        EXPECT_EQ(keptDiffering, 0) << "of " << keptChecked << " pixels well inside the kept middle";
        EXPECT_EQ(whiteDiffering, 0) << "of " << whiteChecked << " pixels well outside";
        // The margins leave most of the middle to check, unless the picture
        // is too small to have a middle of whole MCUs.
        if (test.width >= 64) {
            EXPECT_GT(keptChecked, static_cast<long>(pixels) / 5);
        }
    }

    // A full encoding of the exact fade at the input's own settings is the
    // measure of the band.
    const Picture blocksBand = Decode(output, true);
    const Picture fullBand = Decode(scratch.Cjpeg(exact, test.cjpegOptions), true);
    const ErrorFigures ours = BandError(blocksBand, exact, band);
    const ErrorFigures full = BandError(fullBand, exact, band);
    std::printf("[ %s ] band of %ld pixels: kept blocks max %d mean %.3f, full encoding max %d mean %.3f\n", test.name,
                ours.pixels, ours.maximum, ours.mean, full.maximum, full.mean);
    EXPECT_LE(ours.mean, full.mean * 1.05 + 0.05);
    EXPECT_LE(ours.maximum, full.maximum + 4);
}

// The frame facts of a JPEG file that the kept blocks carry over.
struct CodingFacts {
    int components = 0;
    J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
    std::vector<int> samplingFactors;  // h then v of each component
    std::vector<std::vector<unsigned>> quantisers;  // of each component, natural order
    bool progressive = false;
    bool arithmetic = false;
    unsigned restartInterval = 0;
};

bool ReadFactsInto(const Bytes* file, jpeg_decompress_struct* info, CodingFacts* facts) {
    TestFailure failure;
    info->err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = LeaveOnError;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(info, TRUE);
    // The tables belong to the components once their scans are read.
    jpeg_read_coefficients(info);
    facts->components = info->num_components;
    facts->colorSpace = info->jpeg_color_space;
    facts->progressive = info->progressive_mode != 0;
    facts->arithmetic = info->arith_code != 0;
    facts->restartInterval = info->restart_interval;
    for (int c = 0; c < info->num_components; ++c) {
        facts->samplingFactors.push_back(info->comp_info[c].h_samp_factor);
        facts->samplingFactors.push_back(info->comp_info[c].v_samp_factor);
        facts->quantisers.emplace_back(info->comp_info[c].quant_table->quantval,
                                       info->comp_info[c].quant_table->quantval + 64);
    }
    jpeg_destroy_decompress(info);
    return true;
}

CodingFacts FactsOf(const Bytes& file) {
    CodingFacts facts;
    jpeg_decompress_struct info{};
    EXPECT_TRUE(ReadFactsInto(&file, &info, &facts));
    return facts;
}

// Each scan as libjpeg's decoder meets it: its components' indexes, then
// Ss, Se, Ah and Al.
using ScanList = std::vector<std::vector<int>>;

void NoteScan(const jpeg_decompress_struct& info, ScanList* scans) {
    std::vector<int> scan;
    for (int i = 0; i < info.comps_in_scan; ++i) {
        scan.push_back(info.cur_comp_info[i]->component_index);
    }
    scan.insert(scan.end(), {info.Ss, info.Se, info.Ah, info.Al});
    scans->push_back(scan);
}

bool ReadScansInto(const Bytes* file, jpeg_decompress_struct* info, ScanList* scans) {
    TestFailure failure;
    info->err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = LeaveOnError;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(info, TRUE);
    info->buffered_image = TRUE;
    jpeg_start_decompress(info);
    NoteScan(*info, scans);
    for (int status = jpeg_consume_input(info); status != JPEG_REACHED_EOI; status = jpeg_consume_input(info)) {
        if (status == JPEG_REACHED_SOS) {
            NoteScan(*info, scans);
        }
    }
    jpeg_destroy_decompress(info);
    return true;
}

ScanList ScansOf(const Bytes& file) {
    ScanList scans;
    jpeg_decompress_struct info{};
    EXPECT_TRUE(ReadScansInto(&file, &info, &scans));
    return scans;
}

TEST_P(KeptBlocks, WritesTheInputsTablesSamplingAndCoding) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 11), test.cjpegOptions);
    const Bytes output = scratch.FilterHost(input, "");
    const CodingFacts before = FactsOf(input);
    const CodingFacts after = FactsOf(output);
    EXPECT_EQ(ScansOf(output), ScansOf(input));
    EXPECT_EQ(after.components, before.components);
    EXPECT_EQ(after.colorSpace, before.colorSpace);
    EXPECT_EQ(after.samplingFactors, before.samplingFactors);
    EXPECT_EQ(after.quantisers, before.quantisers);
    EXPECT_EQ(after.progressive, before.progressive);
    EXPECT_EQ(after.arithmetic, before.arithmetic);
    EXPECT_EQ(after.restartInterval, before.restartInterval);
}

// The pixels decoded from the kept coefficients are ReadJpeg's, byte for
// byte, whether one thread reads them in buffered-image mode or two read
// pixels and coefficients side by side; and both ways write the same file.
TEST_P(KeptBlocks, DecodesThePixelsReadJpegDecodesOnOneThreadAndOnMany) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 13), test.cjpegOptions);
    const filter_host::RgbImage single = filter_host::ReadJpeg(input.data(), input.size());
    filter_host::WorkerPool pool(4);
    std::vector<Bytes> files;
    for (filter_host::WorkerPool* workers : {static_cast<filter_host::WorkerPool*>(nullptr), &pool}) {
        SCOPED_TRACE(workers == nullptr ? "buffered" : "side by side");
        filter_host::CodedJpeg coded(Held(input), workers);
        const filter_host::RgbImage decoded = coded.TakePicture();
        EXPECT_EQ(decoded.pixels, single.pixels);
        EXPECT_EQ(decoded.grayscale, single.grayscale);
        filter_host::RgbImage faded = decoded;
        reference::Fade(faded.width, faded.height, decoded.pixels.data(), faded.pixels.data());
        files.push_back(coded.Encode(decoded, faded, decoded.metadata, workers).file);
        EXPECT_FALSE(files.back().empty());
    }
    EXPECT_EQ(files[0], files[1]);
}

// Faded in place, with the input's pixels decoded again from the
// coefficients to compare with, the file is the one written from the
// decoded picture kept beside the faded one, on one thread and on many.
TEST_P(KeptBlocks, FadedInPlaceWritesTheFileOfThePicturesSideBySide) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 17), test.cjpegOptions);
    filter_host::WorkerPool pool(4);
    for (filter_host::WorkerPool* workers : {static_cast<filter_host::WorkerPool*>(nullptr), &pool}) {
        SCOPED_TRACE(workers == nullptr ? "one thread" : "four threads");
        filter_host::CodedJpeg beside(Held(input), workers);
        const filter_host::RgbImage decoded = beside.TakePicture();
        filter_host::RgbImage faded = decoded;
        reference::Fade(faded.width, faded.height, decoded.pixels.data(), faded.pixels.data());
        const filter_host::KeptBlocksJpeg expected = beside.Encode(decoded, faded, decoded.metadata, workers);
        ASSERT_FALSE(expected.file.empty()) << expected.fullRecodeReason;

        filter_host::CodedJpeg inPlace(Held(input), workers);
        filter_host::RgbImage picture = inPlace.TakePicture();
        reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
        const filter_host::KeptBlocksJpeg kept = inPlace.EncodeFaded(picture, decoded.metadata, workers);
        EXPECT_EQ(kept.file, expected.file);
        EXPECT_EQ(kept.keptBlocks, expected.keptBlocks);
        EXPECT_EQ(kept.whiteBlocks, expected.whiteBlocks);
        EXPECT_EQ(kept.recodedBlocks, expected.recodedBlocks);
    }
}

// One pixel of the middle changed is seen: each block that reaches it is
// coded again, whether the change is one level, which quantising then
// hides, or the pixel's inverse, which it cannot.
TEST_P(KeptBlocks, FadedInPlaceSeesOnePixelChangedInTheMiddle) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 19), test.cjpegOptions);
    const auto components = static_cast<std::size_t>(FactsOf(input).components);
    for (const bool inverse : {false, true}) {
        SCOPED_TRACE(inverse ? "inverse" : "one level");
        filter_host::CodedJpeg coded(Held(input));
        filter_host::RgbImage picture = coded.TakePicture();
        std::uint8_t* pixel = picture.TopDownRow(picture.height / 2) + 3 * static_cast<std::size_t>(picture.width / 2);
        // All three channels alike, so that a gray picture stays gray.
        for (int channel = 0; channel < 3; ++channel) {
            pixel[channel] = static_cast<std::uint8_t>(inverse ? 255 - pixel[channel] : pixel[channel] ^ 1);
        }
        const filter_host::KeptBlocksJpeg kept = coded.EncodeFaded(picture, picture.metadata);
        ASSERT_FALSE(kept.file.empty()) << kept.fullRecodeReason;
        EXPECT_EQ(kept.whiteBlocks, 0u);
        // Every component has a block that reaches the pixel, and none
        // reaches it from further than the next block on each side.
        EXPECT_GE(kept.recodedBlocks, components);
        EXPECT_LE(kept.recodedBlocks, 4 * components);
        if (inverse) {
            EXPECT_NE(kept.file, input);
        }
    }
}

// Rows [first, last) of the picture, as a decoder of their own decodes
// them from the kept coefficients, reading the stand-in header.
std::vector<std::uint8_t> StripOf(const filter_host::JpegCoefficients& kept, const std::vector<std::uint8_t>& standIn,
                                  int first, int last, int width) {
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> rowBuffer(3 * static_cast<std::size_t>(width));
    int expectedRow = first;
    std::string message;
    EXPECT_TRUE(filter_host::DecodeKeptRows(kept, standIn, first, last, rowBuffer.data(),
                                            [&](std::int32_t y, const std::uint8_t* row) {
                                                EXPECT_EQ(y, expectedRow++);
                                                rows.insert(rows.end(), row, row + rowBuffer.size());
                                            },
                                            &message))
        << message;
    return rows;
}

// A strip of rows decoded on its own is ReadJpeg's, whichever row of an MCU
// it starts and ends on: smooth upsampling reaches across its edges, and
// the decoder skipping to its first row must leave that reach as a whole
// decode has it.
TEST_P(KeptBlocks, DecodesAnyStripOfRowsAsReadJpegDoes) {
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 23), test.cjpegOptions);
    const filter_host::RgbImage whole = filter_host::ReadJpeg(input.data(), input.size());
    filter_host::JpegCoefficients kept;
    ASSERT_TRUE(filter_host::ReadJpegCoefficients(input.data(), input.size(), &kept)) << kept.decoder.failure.message;
    const std::vector<std::uint8_t> standIn = filter_host::StandInHeader(kept);
    ASSERT_FALSE(standIn.empty());
    std::vector<std::pair<int, int>> strips{{0, whole.height}, {whole.height - 1, whole.height}};
    for (int first = 0; first < std::min(whole.height, 2 * test.mcuHeight + 2); ++first) {
        strips.emplace_back(first, std::min(whole.height, first + 1));
        strips.emplace_back(first, std::min(whole.height, first + test.mcuHeight + 3));
    }
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(whole.width);
    for (const auto& [first, last] : strips) {
        SCOPED_TRACE("rows " + std::to_string(first) + " to " + std::to_string(last));
        const std::vector<std::uint8_t> rows = StripOf(kept, standIn, first, last, whole.width);
        ASSERT_EQ(rows.size(), rowBytes * static_cast<std::size_t>(last - first));
        for (int y = first; y < last; ++y) {
            ASSERT_EQ(std::memcmp(rows.data() + rowBytes * static_cast<std::size_t>(y - first), whole.TopDownRow(y), rowBytes), 0)
                << "row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EverySampling, KeptBlocks, ::testing::ValuesIn(kSamplingCases),
                         [](const ::testing::TestParamInfo<SamplingCase>& param) { return std::string(param.param.name); });

// A filter's output that differs from the fade's in scattered pixels of
// the middle too: every 97th pixel inverted.
void InvertScattered(filter_host::RgbImage* picture) {
    for (std::size_t at = 0; at < picture->pixels.size(); at += 3 * 97) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            picture->pixels[at + channel] = static_cast<std::uint8_t>(255 - picture->pixels[at + channel]);
        }
    }
}

// On one thread a file read in one pass (not progressive, one scan) has
// its blocks read again through a window of rows as the new file is
// written; any other holds them whole. Either way the file is the one
// written from whole arrays, byte for byte, faded in place or beside the
// decoded picture, by the fade and by a filter that changes scattered
// pixels of the middle too.
TEST_P(KeptBlocks, AWindowOfRowsWritesTheFileOfTheWholeArrays) {
    using Holding = filter_host::CodedJpeg::BlockHolding;
    const SamplingCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 23), test.cjpegOptions);
    const std::string options = test.cjpegOptions;
    const bool onePass = options.find("-progressive") == std::string::npos && options.find("-scans") == std::string::npos;
    for (const bool scattered : {false, true}) {
        SCOPED_TRACE(scattered ? "scattered changes" : "the fade");
        filter_host::CodedJpeg whole(Held(input), nullptr, {}, Holding::WholePicture);
        EXPECT_FALSE(whole.ReadsBlocksThroughWindow());
        const filter_host::RgbImage decoded = whole.TakePicture();
        filter_host::RgbImage faded = decoded;
        reference::Fade(faded.width, faded.height, decoded.pixels.data(), faded.pixels.data());
        if (scattered) {
            InvertScattered(&faded);
        }
        const filter_host::KeptBlocksJpeg expected = whole.Encode(decoded, faded, decoded.metadata);
        ASSERT_FALSE(expected.file.empty()) << expected.fullRecodeReason;

        filter_host::CodedJpeg inPlace(Held(input), nullptr, {}, Holding::Window);
        EXPECT_EQ(inPlace.ReadsBlocksThroughWindow(), onePass);
        filter_host::RgbImage picture = inPlace.TakePicture();
        EXPECT_EQ(picture.pixels, decoded.pixels);
        reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
        if (scattered) {
            InvertScattered(&picture);
        }
        const filter_host::KeptBlocksJpeg kept = inPlace.EncodeFaded(picture, decoded.metadata);
        EXPECT_EQ(kept.file, expected.file);
        EXPECT_EQ(kept.keptBlocks, expected.keptBlocks);
        EXPECT_EQ(kept.whiteBlocks, expected.whiteBlocks);
        EXPECT_EQ(kept.recodedBlocks, expected.recodedBlocks);

        filter_host::CodedJpeg beside(Held(input), nullptr, {}, Holding::Window);
        beside.TakePicture();
        const filter_host::KeptBlocksJpeg besideKept = beside.Encode(decoded, faded, decoded.metadata);
        EXPECT_EQ(besideKept.file, expected.file);
        EXPECT_EQ(besideKept.recodedBlocks, expected.recodedBlocks);
    }
}

// The file with one block of one component changed: its DC raised by a
// quarter of the range, so that every pixel the block reaches changes.
bool PerturbInto(const Bytes* file, int component, JDIMENSION blockColumn, JDIMENSION blockRow,
                 jpeg_decompress_struct* input, jpeg_compress_struct* output, unsigned char** buffer,
                 unsigned long* size) {
    TestFailure failure;
    input->err = jpeg_std_error(&failure.manager);
    output->err = &failure.manager;
    failure.manager.error_exit = LeaveOnError;
    if (setjmp(failure.jump)) {
        return false;
    }
    jpeg_create_decompress(input);
    jpeg_mem_src(input, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(input, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(input);
    JBLOCKARRAY row = (*input->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(input),
                                                        coefficients[component], blockRow, 1, TRUE);
    const int step = input->comp_info[component].quant_table->quantval[0];
    row[0][blockColumn][0] = static_cast<JCOEF>(row[0][blockColumn][0] + (row[0][blockColumn][0] > 0 ? -1 : 1) * 256 / step);
    jpeg_create_compress(output);
    jpeg_mem_dest(output, buffer, size);
    jpeg_copy_critical_parameters(input, output);
    jpeg_write_coefficients(output, coefficients);
    jpeg_finish_compress(output);
    return true;
}

Bytes Perturbed(const Bytes& file, int component, int blockColumn, int blockRow) {
    jpeg_decompress_struct input{};
    jpeg_compress_struct output{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = PerturbInto(&file, component, static_cast<JDIMENSION>(blockColumn),
                                  static_cast<JDIMENSION>(blockRow), &input, &output, &buffer, &size);
    Bytes result = done ? Bytes(buffer, buffer + size) : Bytes();
    jpeg_destroy_compress(&output);
    jpeg_destroy_decompress(&input);
    std::free(buffer);
    return result;
}

struct ReachCase {
    const char* name;
    int width;
    int height;
    const char* cjpegOptions;
    int component;
    filter_host::ComponentScale scale;
    int blockColumn;
    int blockRow;
};

const ReachCase kReachCases[] = {
    {"luma_420", 96, 80, "-sample 2x2", 0, {1, 1}, 3, 2},
    {"chroma_420_inside", 96, 80, "-sample 2x2", 1, {2, 2}, 2, 2},
    {"chroma_420_corner", 96, 80, "-sample 2x2", 2, {2, 2}, 0, 0},
    {"chroma_420_partial_last", 90, 74, "-sample 2x2", 1, {2, 2}, 2, 2},
    {"chroma_422", 96, 80, "-sample 2x1", 1, {2, 1}, 1, 3},
    {"chroma_440", 96, 80, "-sample 1x2", 2, {1, 2}, 4, 1},
    {"chroma_411", 160, 48, "-sample 4x1", 1, {4, 1}, 2, 2},
    {"chroma_444", 64, 64, "-sample 1x1", 1, {1, 1}, 3, 3},
    {"gray", 64, 64, "-grayscale", 0, {1, 1}, 2, 5},
    {"mixed_half_across", 96, 80, "-sample 2x2,2x1,1x2", 1, {1, 2}, 3, 2},
    {"mixed_half_down", 96, 80, "-sample 2x2,2x1,1x2", 2, {2, 1}, 2, 3},
    {"luma_coarser_than_chroma", 96, 80, "-sample 1x1,2x2,2x2", 0, {2, 2}, 2, 2},
    {"chroma_410", 160, 64, "-sample 4x2", 1, {4, 2}, 2, 1},
};

class BlockReachOf : public ::testing::TestWithParam<ReachCase> {};

// What a block reaches, found by changing it and decoding: every pixel that
// changes lies within BlockReach, with smooth and with plain upsampling.
TEST_P(BlockReachOf, HoldsEveryPixelTheDecoderComputesFromTheBlock) {
    const ReachCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(test.width, test.height, 5), test.cjpegOptions);
    const Bytes changed = Perturbed(input, test.component, test.blockColumn, test.blockRow);
    ASSERT_FALSE(changed.empty());
    const filter_host::PixelBox reach =
        filter_host::BlockReach(test.scale, test.blockColumn, test.blockRow, test.width, test.height);
    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth upsampling" : "plain upsampling");
        const Picture before = Decode(input, smooth);
        const Picture after = Decode(changed, smooth);
        long changedPixels = 0;
        long outside = 0;
        for (int y = 0; y < test.height; ++y) {
            for (int x = 0; x < test.width; ++x) {
                if (SamePixel(before, after, x, y)) {
                    continue;
                }
                ++changedPixels;
                const bool inside = x >= reach.left && x < reach.right && y >= reach.top && y < reach.bottom;
                outside += inside ? 0 : 1;
            }
        }
        EXPECT_GT(changedPixels, 0);
        EXPECT_EQ(outside, 0) << "of " << changedPixels << " changed pixels lie outside the reach";
    }
}

INSTANTIATE_TEST_SUITE_P(EachSampling, BlockReachOf, ::testing::ValuesIn(kReachCases),
                         [](const ::testing::TestParamInfo<ReachCase>& param) { return std::string(param.param.name); });

bool CoefficientsInto(const Bytes* file, int component, jpeg_decompress_struct* info,
                      std::vector<std::vector<std::int16_t>>* blocks) {
    TestFailure failure;
    info->err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = LeaveOnError;
    if (setjmp(failure.jump)) {
        return false;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(info, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(info);
    const jpeg_component_info& sampling = info->comp_info[component];
    for (JDIMENSION blockRow = 0; blockRow < sampling.height_in_blocks; ++blockRow) {
        JBLOCKARRAY row = (*info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info),
                                                           coefficients[component], blockRow, 1, FALSE);
        for (JDIMENSION blockColumn = 0; blockColumn < sampling.width_in_blocks; ++blockColumn) {
            blocks->emplace_back(row[0][blockColumn], row[0][blockColumn] + 64);
        }
    }
    return true;
}

// Every block of one component, row by row, each in natural order.
std::vector<std::vector<std::int16_t>> CoefficientsOf(const Bytes& file, int component) {
    std::vector<std::vector<std::int16_t>> blocks;
    jpeg_decompress_struct info{};
    EXPECT_TRUE(CoefficientsInto(&file, component, &info, &blocks));
    jpeg_destroy_decompress(&info);
    return blocks;
}

// libjpeg's encoder, on samples it takes as they are (gray), is the
// reference for the forward DCT and the quantiser: its integer DCT may
// differ by one step now and then, never more.
TEST(QuantisedDct, MatchesLibjpegsEncoderWithinOneStep) {
    const Picture photo = PhotoLike(64, 48, 3);
    test_support::JpegFixture fixture;
    fixture.width = photo.width;
    fixture.height = photo.height;
    fixture.components = 1;
    fixture.colorSpace = JCS_GRAYSCALE;
    fixture.quality = 90;
    for (std::size_t i = 0; i < photo.samples.size(); i += 3) {
        fixture.samples.push_back(photo.samples[i]);
    }
    const Bytes file = test_support::EncodeJpegFixture(fixture);
    ASSERT_FALSE(file.empty());
    const CodingFacts facts = FactsOf(file);
    std::uint16_t quantisers[64];
    std::copy(facts.quantisers[0].begin(), facts.quantisers[0].end(), quantisers);

    const std::vector<std::vector<std::int16_t>> coded = CoefficientsOf(file, 0);
    const int blocksAcross = photo.width / 8;
    long exact = 0;
    long total = 0;
    for (int blockRow = 0; blockRow < photo.height / 8; ++blockRow) {
        for (int blockColumn = 0; blockColumn < blocksAcross; ++blockColumn) {
            double samples[64];
            for (int i = 0; i < 64; ++i) {
                samples[i] = fixture.samples[Index(blockColumn * 8 + i % 8, blockRow * 8 + i / 8, photo.width)];
            }
            std::int16_t ours[64];
            filter_host::QuantisedDct(samples, quantisers, ours);
            const std::vector<std::int16_t>& theirs = coded[static_cast<std::size_t>(blockRow * blocksAcross + blockColumn)];
            for (std::size_t k = 0; k < 64; ++k) {
                EXPECT_LE(std::abs(ours[k] - theirs[k]), 1) << "block " << blockColumn << "," << blockRow << " coefficient " << k;
                exact += ours[k] == theirs[k] ? 1 : 0;
                ++total;
            }
        }
    }
    EXPECT_GT(exact, total * 97 / 100);
}

// The transform written plainly, in single precision: each sum over x,
// then over y, added up from zero in that order, and rounded half away
// from zero.
void PlainQuantisedDct(const double samples[64], const std::uint16_t quantisers[64], std::int16_t coefficients[64]) {
    float basis[8][8];
    for (int x = 0; x < 8; ++x) {
        for (int u = 0; u < 8; ++u) {
            const double scale = u == 0 ? 0.5 / std::sqrt(2.0) : 0.5;
            basis[x][u] = static_cast<float>(scale * std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16.0));
        }
    }
    float across[64] = {};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) {
                across[y * 8 + u] += (static_cast<float>(samples[y * 8 + x]) - 128.0f) * basis[x][u];
            }
        }
    }
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            float sum = 0.0f;
            for (int y = 0; y < 8; ++y) {
                sum += basis[y][v] * across[y * 8 + u];
            }
            const float scaled = sum * (1.0f / static_cast<float>(std::max<std::uint16_t>(quantisers[v * 8 + u], 1)));
            const int rounded = static_cast<int>(scaled + std::copysign(0.5f, scaled));
            coefficients[v * 8 + u] = static_cast<std::int16_t>(std::clamp(rounded, -2047, 2047));
        }
    }
}

// The vector sums give the plain sums' coefficients exactly, so that a
// band block is coded alike wherever the transform runs; over random
// blocks, flat ones and the extremes, with fine and coarse steps.
TEST(QuantisedDct, EqualsThePlainSumsExactly) {
    std::uint32_t state = 2024;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int trial = 0; trial < 2000; ++trial) {
        double samples[64];
        std::uint16_t quantisers[64];
        for (int k = 0; k < 64; ++k) {
            const std::uint32_t pick = next();
            samples[k] = trial % 10 == 0 ? 255.0 * (trial / 10 % 2) : trial % 10 == 1 ? 128.0 : static_cast<double>(pick % 256);
            quantisers[k] = static_cast<std::uint16_t>(trial % 3 == 0 ? 1 : 1 + next() % 255);
        }
        std::int16_t vector[64];
        std::int16_t plain[64];
        filter_host::QuantisedDct(samples, quantisers, vector);
        PlainQuantisedDct(samples, quantisers, plain);
        for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(vector[k], plain[k]) << "trial " << trial << " coefficient " << k;
        }
    }
}

using test_support::JpegFixture;

JpegFixture InkFixture(int colorSpace) {
    JpegFixture fixture;
    fixture.width = 48;
    fixture.height = 40;
    fixture.components = 4;
    fixture.colorSpace = colorSpace;
    fixture.quality = 90;
    for (int i = 0; i < fixture.width * fixture.height; ++i) {
        for (int c = 0; c < 4; ++c) {
            fixture.samples.push_back(static_cast<std::uint8_t>((i * (c + 3)) % 251));
        }
    }
    return fixture;
}

// Where each scan's header starts (its SOS marker) in a file whose
// entropy-coded data holds no 0xFF 0xDA, which stuffing guarantees.
std::vector<std::size_t> ScanStarts(const Bytes& file) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) {
            starts.push_back(i);
        }
    }
    return starts;
}

Bytes WithoutLastScan(const Bytes& file) {
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(ScanStarts(file).back()));
    cut.insert(cut.end(), {0xFF, 0xD9});
    return cut;
}

// The last scan sent twice: the decoder reads the component again, the
// encoder refuses a script that codes a component twice.
Bytes WithLastScanTwice(const Bytes& file) {
    const auto last = file.begin() + static_cast<std::ptrdiff_t>(ScanStarts(file).back());
    Bytes twice(file.begin(), file.end() - 2);
    twice.insert(twice.end(), last, file.end() - 2);
    twice.insert(twice.end(), {0xFF, 0xD9});
    return twice;
}

struct FallbackCase {
    const char* name;
    Bytes (*input)(const Scratch&);
    const char* reason;
};

const FallbackCase kFallbackCases[] = {
    // The JFIF header every output carries would declare it YCbCr.
    {"rgb", [](const Scratch& scratch) { return scratch.Cjpeg(PhotoLike(64, 48, 4), "-rgb"); }, "it is RGB"},
    {"cmyk", [](const Scratch&) { return test_support::EncodeJpegFixture(InkFixture(JCS_CMYK)); }, "it is CMYK"},
    {"ycck", [](const Scratch&) { return test_support::EncodeJpegFixture(InkFixture(JCS_YCCK)); }, "it is YCCK"},
    // Luma's AC coefficients lose their last bit: a decoder smooths those
    // blocks from their neighbours, which a complete file would not.
    {"progressive_with_a_bit_left_out",
     [](const Scratch& scratch) {
         test_support::WriteBytes(scratch.Path("scans.txt"),
                                  Bytes{[] {
                                      const std::string text = "0,1,2: 0-0, 0, 0;\n0: 1-63, 0, 1;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n";
                                      return Bytes(text.begin(), text.end());
                                  }()});
         return scratch.Cjpeg(PhotoLike(96, 64, 2),
                              "-sample 2x2 -scans " + test_support::ShellQuoted(scratch.Path("scans.txt").string()));
     },
     "its scans leave coefficients out"},
    // One progressive scan, of the DC values alone: a file of one scan,
    // like a sequential one, but with every AC coefficient left out.
    {"progressive_of_one_scan",
     [](const Scratch& scratch) {
         const std::string text = "0,1,2: 0-0, 0, 0;\n";
         test_support::WriteBytes(scratch.Path("dc.txt"), Bytes(text.begin(), text.end()));
         return scratch.Cjpeg(PhotoLike(96, 64, 5),
                              "-sample 2x2 -scans " + test_support::ShellQuoted(scratch.Path("dc.txt").string()));
     },
     "its scans leave coefficients out"},
    // A sequential file whose last scan, and with it a component, is cut
    // out: the decoder takes it, an encoder must code every component.
    {"component_in_no_scan",
     [](const Scratch& scratch) { return WithoutLastScan(scratch.Cjpeg(PhotoLike(96, 64, 3), "-scans " SEQUENTIAL_SCANS_PATH)); },
     "a component of it is in no scan"},
    // A block with an AC coefficient of 3803, which libjpeg decodes but its
    // Huffman encoder cannot write.
    {"coefficient_beyond_eight_bit_range",
     [](const Scratch&) {
         return test_support::ReadBytes(std::string(FUZZ_REGRESSIONS) +
                                        "/fuzz_jpeg_kept_blocks/ac-coefficient-beyond-eleven-bits.jpg");
     },
     "it holds coefficients beyond eight-bit JPEG's range"},
};

class CodedInFull : public ::testing::TestWithParam<FallbackCase> {};

// What cannot keep its blocks is coded in full, says so, and still comes
// out as the fade of its pixels.
TEST_P(CodedInFull, SaysWhyAndWritesTheFadedPicture) {
    const FallbackCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = test.input(scratch);
    ASSERT_FALSE(input.empty());
    std::string warnings;
    const Bytes output = scratch.FilterHost(input, "", &warnings);
    EXPECT_NE(warnings.find("coded again in full, since " + std::string(test.reason)), std::string::npos) << warnings;
    filter_host::RgbImage expected = filter_host::ReadJpeg(input.data(), input.size());
    reference::Fade(expected.width, expected.height, expected.pixels.data(), expected.pixels.data());
    const filter_host::RgbImage written = filter_host::ReadJpeg(output.data(), output.size());
    ASSERT_EQ(written.width, expected.width);
    ASSERT_EQ(written.height, expected.height);
    // Libjpeg's own encoding at quality 92 (4:4:4) of what the filter gave.
    const Bytes full = filter_host::EncodeJpeg(expected);
    EXPECT_EQ(output, full);
}

// Read on threads, where the pixels come from the coefficients a strip a
// thread unless no stand-in serves (ink, scans that left bits out, which a
// decoder smooths), these inputs too decode to ReadJpeg's pixels.
TEST_P(CodedInFull, DecodesReadJpegsPixelsOnThreads) {
    const FallbackCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = test.input(scratch);
    ASSERT_FALSE(input.empty());
    filter_host::WorkerPool pool(4);
    filter_host::CodedJpeg coded(Held(input), &pool);
    EXPECT_EQ(coded.TakePicture().pixels, filter_host::ReadJpeg(input.data(), input.size()).pixels);
}

// On one thread, what cannot keep its blocks is found alike whether they
// would come through a window or be held whole.
TEST_P(CodedInFull, SaysTheSameWhetherTheBlocksWouldComeThroughAWindowOrWhole) {
    using Holding = filter_host::CodedJpeg::BlockHolding;
    const FallbackCase& test = GetParam();
    const Scratch scratch;
    const Bytes input = test.input(scratch);
    std::vector<std::string> reasons;
    for (const Holding holding : {Holding::WholePicture, Holding::Window}) {
        filter_host::CodedJpeg coded(Held(input), nullptr, {}, holding);
        filter_host::RgbImage picture = coded.TakePicture();
        reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
        const filter_host::KeptBlocksJpeg kept = coded.EncodeFaded(picture, picture.metadata);
        EXPECT_TRUE(kept.file.empty());
        reasons.push_back(kept.fullRecodeReason);
    }
    EXPECT_NE(reasons[0].find(test.reason), std::string::npos) << reasons[0];
    EXPECT_EQ(reasons[1], reasons[0]);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CodedInFull, ::testing::ValuesIn(kFallbackCases),
                         [](const ::testing::TestParamInfo<FallbackCase>& param) { return std::string(param.param.name); });

// Scans the encoder will not write in the input's order are written as
// libjpeg lays them out, the blocks still kept.
TEST(EncodeJpegKeepingBlocks, WritesLibjpegsOwnScansWhereTheEncoderRefusesTheInputs) {
    const Scratch scratch;
    const Bytes input = WithLastScanTwice(scratch.Cjpeg(PhotoLike(96, 64, 3), "-scans " SEQUENTIAL_SCANS_PATH));
    ASSERT_EQ(ScansOf(input).size(), 4u);
    const Bytes output = scratch.FilterHost(input, "");
    EXPECT_EQ(ScansOf(output), (ScanList{{0, 1, 2, 0, 63, 0, 0}}));
    const std::vector<std::vector<std::int16_t>> before = CoefficientsOf(input, 0);
    const std::vector<std::vector<std::int16_t>> after = CoefficientsOf(output, 0);
    ASSERT_EQ(after.size(), before.size());
    std::size_t same = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        same += before[i] == after[i] ? 1u : 0u;
    }
    EXPECT_GT(same, before.size() * 2 / 5);
}

// On threads, a sequential input's arrays go back to the system behind the
// compressor as it codes them, a piece of several MiB at a time: a picture
// whose arrays span pieces is written as on one thread, where nothing goes
// back before the end.
TEST(EncodeJpegKeepingBlocks, WritesTheFileOfOneThreadWhereTheArraysGoBackBehindTheCompressor) {
    const Scratch scratch;
    // 400 x 300 blocks of 128 bytes a component: 15 MiB each.
    const Bytes input = scratch.Cjpeg(PhotoLike(3200, 2400, 29), "-quality 90 -sample 1x1");
    filter_host::WorkerPool pool(4);
    std::vector<Bytes> files;
    for (filter_host::WorkerPool* workers : {static_cast<filter_host::WorkerPool*>(nullptr), &pool}) {
        filter_host::CodedJpeg coded(Held(input), workers);
        filter_host::RgbImage picture = coded.TakePicture();
        reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
        const filter_host::KeptBlocksJpeg kept = coded.EncodeFaded(picture, picture.metadata, workers);
        ASSERT_FALSE(kept.file.empty()) << kept.fullRecodeReason;
        files.push_back(kept.file);
    }
    EXPECT_EQ(files[0], files[1]);
}

// A filter that colours a gray picture gets a colour JPEG, as any picture
// it colours would.
// A file cut in its scan, its end marker after what is left, and one
// whose scan is damaged by a marker, fail alike whether the blocks would be read
// through a window or held whole: with the message libjpeg gives.
TEST(EncodeJpegKeepingBlocks, AFileCutOrDamagedInItsScanFailsAlikeEitherWay) {
    using Holding = filter_host::CodedJpeg::BlockHolding;
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(320, 240, 31), "-quality 85 -sample 2x2");
    Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(input.size() / 2));
    cut.insert(cut.end(), {0xFF, 0xD9});
    // A restart marker in a scan that has none.
    Bytes damaged = input;
    damaged[input.size() / 2] = 0xFF;
    damaged[input.size() / 2 + 1] = 0xD3;
    for (const Bytes* file : {&cut, &damaged}) {
        SCOPED_TRACE(file == &cut ? "cut" : "damaged");
        std::vector<std::string> messages;
        for (const Holding holding : {Holding::WholePicture, Holding::Window}) {
            try {
                filter_host::CodedJpeg coded(Held(*file), nullptr, {}, holding);
                messages.push_back("");
            } catch (const filter_host::ImageError& error) {
                messages.push_back(error.what());
            }
        }
        EXPECT_NE(messages[0], "");
        EXPECT_EQ(messages[1], messages[0]);
    }
}

// A quantisation table defined again after the scan, which whole arrays
// read before their blocks are written, and a window would not: the
// blocks are held whole, and the file (or the reason there is none) is
// theirs.
TEST(EncodeJpegKeepingBlocks, ATableDefinedAgainAfterTheScanIsReadAsWholeArraysReadIt) {
    using Holding = filter_host::CodedJpeg::BlockHolding;
    const Scratch scratch;
    Bytes input = scratch.Cjpeg(PhotoLike(160, 120, 37), "-quality 85 -sample 2x2");
    ASSERT_EQ(input[input.size() - 1], 0xD9);
    Bytes table{0xFF, 0xDB, 0x00, 0x43, 0x00};
    table.insert(table.end(), 64, 1);
    input.insert(input.end() - 2, table.begin(), table.end());
    std::vector<filter_host::KeptBlocksJpeg> results;
    for (const Holding holding : {Holding::WholePicture, Holding::Window}) {
        filter_host::CodedJpeg coded(Held(input), nullptr, {}, holding);
        EXPECT_FALSE(coded.ReadsBlocksThroughWindow());
        filter_host::RgbImage picture = coded.TakePicture();
        reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
        results.push_back(coded.EncodeFaded(picture, picture.metadata));
    }
    EXPECT_EQ(results[1].file, results[0].file);
    EXPECT_EQ(results[1].fullRecodeReason, results[0].fullRecodeReason);
}

TEST(EncodeJpegKeepingBlocks, CodesAGrayPictureInFullOnceTheFilterColoursIt) {
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(64, 48, 4), "-grayscale");
    filter_host::CodedJpeg coded(Held(input));
    const filter_host::RgbImage decoded = coded.TakePicture();
    filter_host::RgbImage coloured = decoded;
    coloured.TopDownRow(20)[3 * 30] = static_cast<std::uint8_t>(coloured.TopDownRow(20)[3 * 30] ^ 0x40);
    const filter_host::KeptBlocksJpeg result = coded.Encode(decoded, coloured, decoded.metadata);
    EXPECT_TRUE(result.file.empty());
    EXPECT_EQ(result.fullRecodeReason, "the filter coloured its gray");

    filter_host::CodedJpeg again(Held(input));
    const filter_host::KeptBlocksJpeg unchanged = again.Encode(decoded, decoded, decoded.metadata);
    EXPECT_FALSE(unchanged.file.empty());
    EXPECT_EQ(unchanged.recodedBlocks + unchanged.whiteBlocks, 0u);
    EXPECT_EQ(CoefficientsOf(unchanged.file, 0), CoefficientsOf(input, 0));
}

// --quality and --sampling ask for a full encoding at those settings.
TEST(EncodeJpegKeepingBlocks, GivesWayToSettingsAskedFor) {
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(96, 64, 9), "-quality 75 -sample 2x2");
    filter_host::RgbImage faded = filter_host::ReadJpeg(input.data(), input.size());
    reference::Fade(faded.width, faded.height, faded.pixels.data(), faded.pixels.data());
    struct Asked {
        const char* arguments;
        filter_host::JpegWriteOptions options;
    };
    filter_host::JpegWriteOptions quality60;
    quality60.quality = 60;
    filter_host::JpegWriteOptions sampling422;
    sampling422.sampling = filter_host::ChromaSampling::Half422;
    for (const Asked& asked : {Asked{"--quality 60", quality60}, Asked{"--sampling 422", sampling422}}) {
        SCOPED_TRACE(asked.arguments);
        EXPECT_EQ(scratch.FilterHost(input, asked.arguments), filter_host::EncodeJpeg(faded, asked.options));
    }
}

Bytes WithMetadata(Bytes file) {
    // The JFIF header cjpeg writes first: 300 dots per inch.
    file[13] = 1;
    file[14] = 0x01;
    file[15] = 0x2C;
    file[16] = 0x01;
    file[17] = 0x2C;
    const std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 32);
    const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(200, 'p');
    const std::string comment = "a comment";
    Bytes markers;
    for (const auto& [code, data] : {std::pair<int, std::string>{0xE1, exif}, {0xE2, icc}, {0xFE, comment}}) {
        markers.push_back(0xFF);
        markers.push_back(static_cast<std::uint8_t>(code));
        markers.push_back(static_cast<std::uint8_t>((data.size() + 2) >> 8));
        markers.push_back(static_cast<std::uint8_t>((data.size() + 2) & 0xFF));
        markers.insert(markers.end(), data.begin(), data.end());
    }
    // After SOI and the JFIF header.
    file.insert(file.begin() + 20, markers.begin(), markers.end());
    return file;
}

// The markers before the first scan besides those that code the picture:
// the metadata as a file carries it.
std::vector<Bytes> MetadataMarkers(const Bytes& file) {
    std::vector<Bytes> markers;
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA) {
        const std::size_t length = static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
        const int code = file[at + 1];
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            markers.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                 file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        }
        at += 2 + length;
    }
    return markers;
}

// The file keeping its blocks carries the same metadata, marker for marker,
// as the full encoding writes.
TEST(EncodeJpegKeepingBlocks, CarriesTheMetadataAsTheFullEncodingDoes) {
    const Scratch scratch;
    const Bytes input = WithMetadata(scratch.Cjpeg(PhotoLike(96, 64, 6), "-quality 92 -sample 1x1"));
    ASSERT_EQ(MetadataMarkers(input).size(), 4u);
    for (const char* arguments : {"", "--strip", "--auto-orient"}) {
        SCOPED_TRACE(arguments);
        const Bytes kept = scratch.FilterHost(input, arguments);
        const Bytes full = scratch.FilterHost(input, std::string(arguments) + " --quality 92");
        ASSERT_NE(kept, full);
        EXPECT_EQ(MetadataMarkers(kept), MetadataMarkers(full));
        EXPECT_EQ(MetadataMarkers(kept).size(), std::string(arguments) == "--strip" ? 1u : 4u);
    }
}

// A picture that --auto-orient turns cannot keep its blocks, which do not
// turn with it: it is coded in full, as --quality 92 codes it.
TEST(EncodeJpegKeepingBlocks, CodesAPictureThatTurnsInFull) {
    const Scratch scratch;
    Bytes input = WithMetadata(scratch.Cjpeg(PhotoLike(96, 64, 6), "-quality 92 -sample 1x1"));
    // The orientation's value in the EXIF block WithMetadata writes: 6, a
    // quarter turn clockwise.
    const Bytes orientationOne = {0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    const auto at = std::search(input.begin(), input.end(), orientationOne.begin(), orientationOne.end());
    ASSERT_NE(at, input.end());
    *(at + 8) = 6;
    const Bytes turned = scratch.FilterHost(input, "--auto-orient");
    EXPECT_EQ(turned, scratch.FilterHost(input, "--auto-orient --quality 92"));
    const filter_host::RgbImage picture = filter_host::ReadJpeg(turned.data(), turned.size());
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 96);
    // Without --auto-orient the picture stays as stored and keeps its blocks.
    EXPECT_NE(scratch.FilterHost(input, ""), scratch.FilterHost(input, "--quality 92"));
}

// The coefficients, read beside the pixels, are bounded as the pixels are,
// before anything is allocated for them.
TEST(EncodeJpegKeepingBlocks, ReadsNoCoefficientsBeyondTheLimits) {
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(96, 64, 6), "-progressive");
    filter_host::ReadLimits narrow;
    narrow.maxSide = 95;
    filter_host::ReadLimits few;
    few.maxPixels = 96 * 64 - 1;
    for (const filter_host::ReadLimits& limits : {narrow, few}) {
        filter_host::JpegCoefficients kept;
        EXPECT_FALSE(filter_host::ReadJpegCoefficients(input.data(), input.size(), &kept, limits));
        EXPECT_STREQ(kept.decoder.failure.message, "the picture is too large");
        EXPECT_EQ(kept.arrays, nullptr);
        filter_host::WorkerPool pool(2);
        EXPECT_THROW(filter_host::CodedJpeg(Held(input), &pool, limits), filter_host::ImageError);
    }
    filter_host::JpegCoefficients kept;
    EXPECT_TRUE(filter_host::ReadJpegCoefficients(input.data(), input.size(), &kept));
}

// Standard output and a batch into a folder keep the blocks as one file does.
TEST(EncodeJpegKeepingBlocks, KeepsTheBlocksOnStandardOutputAndInABatch) {
    const Scratch scratch;
    const Bytes input = scratch.Cjpeg(PhotoLike(96, 64, 8), "-quality 80 -sample 2x2");
    const Bytes single = scratch.FilterHost(input, "");
    const CodingFacts facts = FactsOf(single);
    EXPECT_EQ(facts.quantisers, FactsOf(input).quantisers);
    test_support::WriteBytes(scratch.Path("a.jpg"), input);
    test_support::WriteBytes(scratch.Path("b.jpg"), input);
    const std::string host = FILTER_HOST_PATH;
    const std::string a = test_support::ShellQuoted(scratch.Path("a.jpg").string());
    const std::string b = test_support::ShellQuoted(scratch.Path("b.jpg").string());
    const std::string folder = test_support::ShellQuoted(scratch.Path("out").string());
    const test_support::RunResult piped = test_support::RunInShell(host + " --format jpg " + a + " -", scratch.Path(""));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), single);
    fs::create_directories(scratch.Path("out"));
    const test_support::RunResult batch = test_support::RunInShell(host + " -j 2 -o " + folder + " " + a + " " + b, scratch.Path(""));
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(test_support::ReadBytes(scratch.Path("out") / "a.jpg"), single);
    EXPECT_EQ(test_support::ReadBytes(scratch.Path("out") / "b.jpg"), single);
}

}  // namespace
