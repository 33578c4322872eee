#include "jpeg_kept_blocks.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "jpeg_codec.h"
#include "jpeg_library.h"
#include "jpeg_markers.h"
#include "task_batch.h"

namespace filter_host {
namespace {

constexpr int kBlockSide = 8;
constexpr int kBlockSamples = 64;
constexpr double kPi = 3.14159265358979323846;

// To the nearest integer, halves away from zero, as libjpeg's quantiser
// rounds; std::lround is a library call in the innermost loop.
int RoundedAwayFromZero(float value) {
    return static_cast<int>(value + std::copysign(0.5f, value));
}

// The forward DCT as JPEG defines it, separable: coefficient (u, v) is the
// sum over the block of C(u, x) * C(v, y) * (sample - 128), with C(u, x) =
// c(u) / 2 * cos((2x + 1) u pi / 16) and c(0) = 1 / sqrt(2), else 1. The
// loops run along u innermost, so that the compiler keeps eight sums in
// vector registers.
class ForwardDct {
public:
    ForwardDct() {
        for (int u = 0; u < kBlockSide; ++u) {
            const double scale = u == 0 ? 0.5 / std::sqrt(2.0) : 0.5;
            for (int x = 0; x < kBlockSide; ++x) {
                basis[x][u] = static_cast<float>(scale * std::cos((2 * x + 1) * u * kPi / 16.0));
            }
        }
    }

    // The reciprocals of a quantisation table's steps, which Quantise
    // multiplies by.
    static void Reciprocals(const UINT16 quantisers[kBlockSamples], float reciprocals[kBlockSamples]) {
        for (int k = 0; k < kBlockSamples; ++k) {
            reciprocals[k] = 1.0f / static_cast<float>(std::max<UINT16>(quantisers[k], 1));
        }
    }

    void Quantise(const float samples[kBlockSamples], const float reciprocals[kBlockSamples],
                  JCOEF coefficients[kBlockSamples]) const {
        float across[kBlockSamples] = {};  // each row transformed along x
        for (int y = 0; y < kBlockSide; ++y) {
            for (int x = 0; x < kBlockSide; ++x) {
                const float sample = samples[y * kBlockSide + x] - 128.0f;
                for (int u = 0; u < kBlockSide; ++u) {
                    across[y * kBlockSide + u] += sample * basis[x][u];
                }
            }
        }
        float transformed[kBlockSamples] = {};
        for (int v = 0; v < kBlockSide; ++v) {
            for (int y = 0; y < kBlockSide; ++y) {
                const float weight = basis[y][v];
                for (int u = 0; u < kBlockSide; ++u) {
                    transformed[v * kBlockSide + u] += weight * across[y * kBlockSide + u];
                }
            }
        }
        for (int k = 0; k < kBlockSamples; ++k) {
            // Eight-bit samples keep every coefficient within the eleven
            // bits the entropy coders take.
            coefficients[k] =
                static_cast<JCOEF>(std::clamp(RoundedAwayFromZero(transformed[k] * reciprocals[k]), -2047, 2047));
        }
    }

private:
    float basis[kBlockSide][kBlockSide];  // C(u, x) at [x][u]
};

enum class BlockKind { Kept, White, Recoded };

// Two bits a pixel, packed by rows: whether the filter changed it, and
// whether its output is anything but white. Built in one pass, so that each
// block asks about its reach a few words at a time.
class PixelFlags {
public:
    PixelFlags(std::int32_t width, std::int32_t height)
        : wordsPerRow((static_cast<std::size_t>(width) + 63) / 64),
          changed(wordsPerRow * static_cast<std::size_t>(height), 0),
          notWhite(changed.size(), 0) {}

    // Rows [first, last) of the pictures; threads may mark different rows
    // at once.
    void MarkRows(const RgbImage& decoded, const RgbImage& faded, std::int32_t first, std::int32_t last) {
        for (std::int32_t y = first; y < last; ++y) {
            MarkRow(decoded.TopDownRow(y), faded.TopDownRow(y), faded.width,
                    changed.data() + wordsPerRow * static_cast<std::size_t>(y),
                    notWhite.data() + wordsPerRow * static_cast<std::size_t>(y));
        }
    }

    BlockKind KindOf(const PixelBox& reach) const {
        if (reach.Empty()) {
            return BlockKind::Kept;
        }
        std::uint64_t anyChanged = 0;
        std::uint64_t anyNotWhite = 0;
        const auto firstWord = static_cast<std::size_t>(reach.left) / 64;
        const auto lastWord = static_cast<std::size_t>(reach.right - 1) / 64;
        for (std::int32_t y = reach.top; y < reach.bottom; ++y) {
            const std::size_t row = wordsPerRow * static_cast<std::size_t>(y);
            for (std::size_t word = firstWord; word <= lastWord; ++word) {
                const std::uint64_t mask = WordMask(word, reach);
                anyChanged |= changed[row + word] & mask;
                anyNotWhite |= notWhite[row + word] & mask;
            }
        }
        if (anyChanged == 0) {
            return BlockKind::Kept;
        }
        return anyNotWhite != 0 ? BlockKind::Recoded : BlockKind::White;
    }

private:
    static void MarkRow(const std::uint8_t* before, const std::uint8_t* after, std::int32_t width,
                        std::uint64_t* changedWords, std::uint64_t* notWhiteWords) {
        for (std::int32_t x = 0; x < width; ++x, before += 3, after += 3) {
            const unsigned difference = static_cast<unsigned>((before[0] ^ after[0]) | (before[1] ^ after[1]) |
                                                              (before[2] ^ after[2]));
            const unsigned white = static_cast<unsigned>(after[0] & after[1] & after[2]);
            const std::uint64_t bit = std::uint64_t{1} << (x % 64);
            changedWords[x / 64] |= difference != 0 ? bit : 0;
            notWhiteWords[x / 64] |= white != 255 ? bit : 0;
        }
    }

    // The bits of `word` that lie within the reach's columns.
    static std::uint64_t WordMask(std::size_t word, const PixelBox& reach) {
        const std::size_t first = word * 64;
        const auto left = static_cast<std::size_t>(reach.left);
        const auto right = static_cast<std::size_t>(reach.right);
        const std::size_t from = left > first ? left - first : 0;
        const std::size_t to = std::min<std::size_t>(right - first, 64);
        const std::uint64_t upTo = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
        return upTo & ~((std::uint64_t{1} << from) - 1);
    }

    std::size_t wordsPerRow;
    std::vector<std::uint64_t> changed;
    std::vector<std::uint64_t> notWhite;
};

// How a component's sample follows from a pixel: the JFIF conversion to
// YCbCr, whose luma is also a grayscale JPEG's one component.
struct SampleWeights {
    float blue;
    float green;
    float red;
    float offset;
};

SampleWeights WeightsOf(int component) {
    if (component == 0) {
        return {0.114f, 0.587f, 0.299f, 0.0f};
    }
    if (component == 1) {
        return {0.5f, -0.331264108f, -0.168735892f, 128.0f};
    }
    return {-0.081312411f, -0.418687589f, 0.5f, 128.0f};
}

struct ComponentPlan {
    J_COLOR_SPACE space;
    int component;
    ComponentScale scale;
    SampleWeights weights;
    float reciprocals[kBlockSamples];  // of the component's quantisers
};

// The block's samples from the filter's pixels, each the mean of the
// pixels it spans; beyond the picture's edge the last row and column
// repeat, as libjpeg's encoder pads them.
void BlockSamples(const RgbImage& faded, const ComponentPlan& plan, std::int32_t blockColumn, std::int32_t blockRow,
                  float samples[kBlockSamples]) {
    const SampleWeights& weights = plan.weights;
    const std::int32_t left = blockColumn * kBlockSide * plan.scale.columns;
    const std::int32_t top = blockRow * kBlockSide * plan.scale.rows;
    if (plan.scale.columns == 1 && plan.scale.rows == 1 && left + kBlockSide <= faded.width &&
        top + kBlockSide <= faded.height) {
        for (int v = 0; v < kBlockSide; ++v) {
            const std::uint8_t* pixel = faded.TopDownRow(top + v) + 3 * static_cast<std::size_t>(left);
            for (int u = 0; u < kBlockSide; ++u, pixel += 3) {
                samples[v * kBlockSide + u] =
                    weights.blue * pixel[0] + weights.green * pixel[1] + weights.red * pixel[2] + weights.offset;
            }
        }
        return;
    }
    const float share = 1.0f / static_cast<float>(plan.scale.columns * plan.scale.rows);
    for (int v = 0; v < kBlockSide; ++v) {
        for (int u = 0; u < kBlockSide; ++u) {
            const std::int32_t firstX = left + u * plan.scale.columns;
            const std::int32_t firstY = top + v * plan.scale.rows;
            float sum = 0.0f;
            for (int dy = 0; dy < plan.scale.rows; ++dy) {
                const std::uint8_t* row = faded.TopDownRow(std::min(firstY + dy, faded.height - 1));
                for (int dx = 0; dx < plan.scale.columns; ++dx) {
                    const std::uint8_t* pixel = row + 3 * static_cast<std::size_t>(std::min(firstX + dx, faded.width - 1));
                    sum += weights.blue * pixel[0] + weights.green * pixel[1] + weights.red * pixel[2];
                }
            }
            samples[v * kBlockSide + u] = sum * share + weights.offset;
        }
    }
}

// The DC alone that decodes to white: 255 in luma, rounded up so that the
// decoder's clamp makes it exact; 128 (a zero coefficient) in chroma.
void MakeWhite(const ComponentPlan& plan, const UINT16 quantisers[kBlockSamples], JCOEF coefficients[kBlockSamples]) {
    std::fill(coefficients, coefficients + kBlockSamples, JCOEF{0});
    if (plan.component != 0) {
        return;
    }
    constexpr long kWhiteDc = 8 * (255 - 128);
    const long quantiser = std::max<long>(quantisers[0], 1);
    long steps = (kWhiteDc + quantiser - 1) / quantiser;
    // A coarse step rounded up would overshoot past what the decoder's
    // clamp covers; the nearest step is the best then.
    if (steps * quantiser - kWhiteDc >= 8 * 256) {
        steps = (kWhiteDc + quantiser / 2) / quantiser;
    }
    coefficients[0] = static_cast<JCOEF>(steps);
}

// True when every scan of a progressive file sent every bit of every
// coefficient; otherwise libjpeg's decoder smooths the blocks from their
// neighbours, and a block kept as it is would not decode as it did.
bool AllCoefficientsSent(const jpeg_decompress_struct& info) {
    if (info.progressive_mode == 0) {
        return true;
    }
    for (int component = 0; component < info.num_components; ++component) {
        for (int k = 0; k < kBlockSamples; ++k) {
            if (info.coef_bits[component][k] != 0) {
                return false;
            }
        }
    }
    return true;
}

// Why the blocks of this input cannot be kept, or nothing when they can.
const char* ReasonToRecode(const jpeg_decompress_struct& info, const RgbImage& faded) {
    switch (info.jpeg_color_space) {
    case JCS_CMYK:
        return "it is CMYK";
    case JCS_YCCK:
        return "it is YCCK";
    case JCS_GRAYSCALE:
        if (!AllPixelsGray(faded)) {
            return "the filter coloured its gray";
        }
        break;
    case JCS_RGB:
        // The JFIF header every output carries would declare it YCbCr.
        return "it is RGB";
    case JCS_YCbCr:
        break;
    default:
        return "its colour space is unknown";
    }
    for (int component = 0; component < info.num_components; ++component) {
        const jpeg_component_info& sampling = info.comp_info[component];
        if (info.max_h_samp_factor % sampling.h_samp_factor != 0 ||
            info.max_v_samp_factor % sampling.v_samp_factor != 0) {
            return "its sampling factors are fractional";
        }
        // A component no scan codes has no quantisation table of its own,
        // and an encoder must code every component.
        if (sampling.quant_table == nullptr) {
            return "a component of it is in no scan";
        }
    }
    return nullptr;
}

// Eight-bit samples give DC values from -1024 to 1023 (so that the
// difference between two fits the DC coder's eleven bits) and AC values
// within 1023 of zero. A decoder takes larger ones, but libjpeg's Huffman
// encoder would write them wrongly, so a file holding them is coded in full.
bool WithinEightBitRange(const JCOEF block[kBlockSamples]) {
    // Without early exits, so that the compiler compares many at once.
    unsigned beyond = static_cast<unsigned>(block[0] + 1024) > 2047u ? 1u : 0u;
    for (int k = 1; k < kBlockSamples; ++k) {
        beyond |= static_cast<unsigned>(block[k] + 1023) > 2046u ? 1u : 0u;
    }
    return beyond == 0;
}

// One block row of one component: the unit of work the threads share.
struct BlockRow {
    const ComponentPlan* plan;
    const UINT16* quantisers;
    JBLOCKROW blocks;
    JDIMENSION blockCount;
    std::int32_t rowIndex;
};

struct BlockCounts {
    std::size_t beyondRange = 0;
    std::size_t kept = 0;
    std::size_t white = 0;
    std::size_t recoded = 0;
};

// What every thread reads and none writes.
struct Recoding {
    const RgbImage* faded;
    const PixelFlags* flags;
    const ForwardDct* dct;
};

void RecodeRow(const BlockRow& row, const Recoding& work, BlockCounts* counts) {
    const ComponentPlan& plan = *row.plan;
    for (JDIMENSION blockColumn = 0; blockColumn < row.blockCount; ++blockColumn) {
        const auto columnIndex = static_cast<std::int32_t>(blockColumn);
        const PixelBox reach = BlockReach(plan.scale, columnIndex, row.rowIndex, work.faded->width, work.faded->height);
        switch (work.flags->KindOf(reach)) {
        case BlockKind::Kept:
            ++counts->kept;
            if (!WithinEightBitRange(row.blocks[blockColumn])) {
                ++counts->beyondRange;
            }
            break;
        case BlockKind::White:
            ++counts->white;
            MakeWhite(plan, row.quantisers, row.blocks[blockColumn]);
            break;
        case BlockKind::Recoded: {
            ++counts->recoded;
            float samples[kBlockSamples];
            BlockSamples(*work.faded, plan, columnIndex, row.rowIndex, samples);
            work.dct->Quantise(samples, plan.reciprocals, row.blocks[blockColumn]);
            break;
        }
        }
    }
}

// Runs `work` over [0, count) in pieces on `workers` (this thread alone
// without them), about four pieces a thread.
void InPieces(TaskRunner* workers, std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t threads = workers != nullptr ? workers->ThreadCount() : 1;
    const std::size_t piece = std::max<std::size_t>(1, count / (4 * threads));
    TaskBatch batch(threads > 1 ? workers : nullptr);
    for (std::size_t first = 0; first < count; first += piece) {
        const std::size_t last = std::min(count, first + piece);
        batch.Add([&work, first, last] { work(first, last); });
    }
    batch.WaitForAll();
}

std::size_t TotalBlockRows(const jpeg_decompress_struct& info) {
    std::size_t rows = 0;
    for (int component = 0; component < info.num_components; ++component) {
        rows += info.comp_info[component].height_in_blocks;
    }
    return rows;
}

// Every component's block rows, in `rows` (sized by TotalBlockRows), made
// writable. False with the library's message in the decoder's failure when
// libjpeg fails. The arrays lie whole in memory, so the rows stay where they
// are once fetched.
bool FetchBlockRows(JpegCoefficients* coded, const ComponentPlan* plans, BlockRow* rows) {
    JpegDecompressor* decoder = &coded->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    j_decompress_ptr info = &decoder->info;
    std::size_t next = 0;
    for (int component = 0; component < info->num_components; ++component) {
        const jpeg_component_info& sampling = info->comp_info[component];
        for (JDIMENSION blockRow = 0; blockRow < sampling.height_in_blocks; ++blockRow) {
            JBLOCKARRAY blocks = (*info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info),
                                                                  coded->arrays[component], blockRow, 1, TRUE);
            rows[next++] = BlockRow{plans + component, sampling.quant_table->quantval, blocks[0],
                                    sampling.width_in_blocks, static_cast<std::int32_t>(blockRow)};
        }
    }
    return true;
}

std::uint32_t BigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0] << 8 | bytes[1]);
}

// The start of the marker after the entropy-coded data from `at`: the
// first 0xFF that is neither a stuffed zero nor a restart marker.
std::size_t AfterEntropyCodedData(const PixelBytes& file, std::size_t at) {
    for (; at + 1 < file.size(); ++at) {
        const std::uint8_t next = file[at + 1];
        if (file[at] == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) {
            return at;
        }
    }
    return file.size();
}

// One scan's header (after its length) as libjpeg's script states it;
// false when it names a component the frame does not have.
bool ReadScanHeader(const std::uint8_t* header, std::size_t length, const jpeg_decompress_struct& info,
                    jpeg_scan_info* scan) {
    if (length == 0) {
        return false;
    }
    const std::size_t components = header[0];
    if (components == 0 || components > MAX_COMPS_IN_SCAN || length < 1 + 2 * components + 3) {
        return false;
    }
    scan->comps_in_scan = static_cast<int>(components);
    for (std::size_t i = 0; i < components; ++i) {
        bool found = false;
        for (int c = 0; c < info.num_components; ++c) {
            if (info.comp_info[c].component_id == header[1 + 2 * i]) {
                scan->component_index[i] = c;
                found = true;
            }
        }
        if (!found) {
            return false;
        }
    }
    const std::uint8_t* spectral = header + 1 + 2 * components;
    scan->Ss = spectral[0];
    scan->Se = spectral[1];
    scan->Ah = spectral[2] >> 4;
    scan->Al = spectral[2] & 15;
    return true;
}

// The input's scans in order, read from the file's markers, so that the
// new file comes in the same passes; empty for a file of one scan or where
// the markers do not read as the decoder read them.
std::vector<jpeg_scan_info> ScanScript(const PixelBytes& file, const jpeg_decompress_struct& info) {
    std::vector<jpeg_scan_info> scans;
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const std::uint8_t marker = file[at + 1];
        if (marker == 0xFF) {
            ++at;  // a fill byte before a marker
            continue;
        }
        if (marker == 0xD9) {
            break;
        }
        const std::size_t length = BigEndian16(&file[at + 2]);
        if (length < 2 || at + 2 + length > file.size()) {
            return {};
        }
        if (marker == 0xDA) {
            jpeg_scan_info scan{};
            if (scans.size() >= static_cast<std::size_t>(kMaxJpegScans) ||
                !ReadScanHeader(file.data() + at + 4, length - 2, info, &scan)) {
                return {};
            }
            scans.push_back(scan);
            at = AfterEntropyCodedData(file, at + 2 + length);
            continue;
        }
        at += 2 + length;
    }
    if (scans.size() < 2) {
        return {};
    }
    return scans;
}

// False with the library's message in the decoder's failure when libjpeg
// fails. With `script`, the scans come in its order; without it a
// progressive input is written in libjpeg's simple progression.
bool WriteCoefficients(JpegCoefficients* coded, JpegCompressor* encoder, const std::vector<jpeg_scan_info>* script) {
    JpegDecompressor* decoder = &coded->decoder;
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    j_decompress_ptr input = &decoder->info;
    jpeg_compress_struct* output = &encoder->info;
    // The encoder's errors leave through the same jump.
    output->err = &decoder->failure.manager;
    jpeg_create_compress(output);
    jpeg_mem_dest(output, &encoder->buffer, &encoder->bufferSize);
    jpeg_copy_critical_parameters(input, output);
    output->restart_interval = input->restart_interval;
    output->arith_code = input->arith_code;
    // As the full encoding does: optimised tables cost a second pass over
    // every block, three times the time of the one pass.
    output->optimize_coding = FALSE;
    if (script != nullptr) {
        output->scan_info = script->data();
        output->num_scans = static_cast<int>(script->size());
    } else if (input->progressive_mode != 0) {
        jpeg_simple_progression(output);
    }
    jpeg_write_coefficients(output, coded->arrays);
    jpeg_finish_compress(output);
    return true;
}

std::vector<ComponentPlan> PlansOf(const jpeg_decompress_struct& info) {
    std::vector<ComponentPlan> plans;
    for (int component = 0; component < info.num_components; ++component) {
        const jpeg_component_info& sampling = info.comp_info[component];
        ComponentPlan plan{info.jpeg_color_space,
                           component,
                           {info.max_h_samp_factor / sampling.h_samp_factor, info.max_v_samp_factor / sampling.v_samp_factor},
                           WeightsOf(component),
                           {}};
        ForwardDct::Reciprocals(sampling.quant_table->quantval, plan.reciprocals);
        plans.push_back(plan);
    }
    return plans;
}

KeptBlocksJpeg LibraryFailure(const JpegCoefficients& coded) {
    KeptBlocksJpeg result;
    result.fullRecodeReason = std::string("libjpeg could not copy its blocks (") + coded.decoder.failure.message + ")";
    return result;
}

}  // namespace

PixelBox BlockReach(ComponentScale scale, std::int32_t blockColumn, std::int32_t blockRow, std::int32_t width,
                    std::int32_t height) {
    const std::int32_t acrossSpan = kBlockSide * scale.columns;
    const std::int32_t downSpan = kBlockSide * scale.rows;
    const std::int32_t acrossReach = scale.columns / 2;
    const std::int32_t downReach = scale.rows / 2;
    PixelBox reach;
    reach.left = std::max(0, blockColumn * acrossSpan - acrossReach);
    reach.right = std::min(width, (blockColumn + 1) * acrossSpan + acrossReach);
    reach.top = std::max(0, blockRow * downSpan - downReach);
    reach.bottom = std::min(height, (blockRow + 1) * downSpan + downReach);
    if (blockColumn * acrossSpan >= width || blockRow * downSpan >= height) {
        return PixelBox{};
    }
    return reach;
}

void QuantisedDct(const double samples[64], const std::uint16_t quantisers[64], std::int16_t coefficients[64]) {
    UINT16 steps[kBlockSamples];
    std::copy(quantisers, quantisers + kBlockSamples, steps);
    float blockSamples[kBlockSamples];
    std::transform(samples, samples + kBlockSamples, blockSamples, [](double sample) { return static_cast<float>(sample); });
    float reciprocals[kBlockSamples];
    ForwardDct::Reciprocals(steps, reciprocals);
    JCOEF quantised[kBlockSamples];
    ForwardDct().Quantise(blockSamples, reciprocals, quantised);
    std::copy(quantised, quantised + kBlockSamples, coefficients);
}

CodedJpeg::CodedJpeg(PixelBytes bytes, TaskRunner* workers, const ReadLimits& limits)
    : file(std::move(bytes)), coefficients(std::make_unique<JpegCoefficients>()) {
    if (workers == nullptr || workers->ThreadCount() < 2) {
        picture = ReadJpegKeepingCoefficients(file.data(), file.size(), coefficients.get(), limits);
        return;
    }
    // With a thread to spare, an ordinary decode of the pixels and a second
    // reading of the coefficients run side by side: each is quicker than
    // the buffered reading, which keeps the coefficients between the two.
    // The decode's errors are the file's; the second reading fails only
    // where the first does, or for memory, and then the file is coded in
    // full.
    TaskBatch reads(workers);
    const std::size_t pixels = reads.Add([this, &limits] { picture = ReadJpeg(file.data(), file.size(), limits); });
    reads.Add([this, &limits] {
        coefficientsRead = ReadJpegCoefficients(file.data(), file.size(), coefficients.get(), limits);
    });
    reads.WaitFor(pixels);
    reads.WaitForAll();
}

CodedJpeg::~CodedJpeg() = default;

RgbImage CodedJpeg::TakePicture() {
    return std::move(picture);
}

KeptBlocksJpeg CodedJpeg::Encode(const RgbImage& decoded, const RgbImage& faded, const ImageMetadata& metadata,
                                 TaskRunner* workers) {
    const jpeg_decompress_struct& info = coefficients->decoder.info;
    if (decoded.width != faded.width || decoded.height != faded.height ||
        info.image_width != static_cast<JDIMENSION>(faded.width) ||
        info.image_height != static_cast<JDIMENSION>(faded.height)) {
        throw ImageError("the pictures are not of this JPEG's size");
    }
    if (!coefficientsRead) {
        return LibraryFailure(*coefficients);
    }
    KeptBlocksJpeg result;
    if (const char* reason = ReasonToRecode(info, faded)) {
        result.fullRecodeReason = reason;
        return result;
    }
    if (!AllCoefficientsSent(info)) {
        result.fullRecodeReason = "its scans leave coefficients out, which decoders then estimate";
        return result;
    }
    const std::vector<ComponentPlan> plans = PlansOf(info);
    std::vector<BlockRow> rows(TotalBlockRows(info));
    if (!FetchBlockRows(coefficients.get(), plans.data(), rows.data())) {
        return LibraryFailure(*coefficients);
    }
    PixelFlags flags(faded.width, faded.height);
    InPieces(workers, static_cast<std::size_t>(faded.height), [&](std::size_t first, std::size_t last) {
        flags.MarkRows(decoded, faded, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
    });
    const ForwardDct dct;
    const Recoding work{&faded, &flags, &dct};
    std::vector<BlockCounts> counts(rows.size());
    InPieces(workers, rows.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            RecodeRow(rows[row], work, &counts[row]);
        }
    });
    std::size_t beyondRange = 0;
    for (const BlockCounts& rowCounts : counts) {
        beyondRange += rowCounts.beyondRange;
        result.keptBlocks += rowCounts.kept;
        result.whiteBlocks += rowCounts.white;
        result.recodedBlocks += rowCounts.recoded;
    }
    if (beyondRange != 0) {
        return KeptBlocksJpeg{{}, "it holds coefficients beyond eight-bit JPEG's range", 0, 0, 0};
    }
    const std::vector<jpeg_scan_info> script = ScanScript(file, info);
    JpegCompressor encoder;
    if (!script.empty() && WriteCoefficients(coefficients.get(), &encoder, &script)) {
        result.file = WithJpegMetadata(std::vector<std::uint8_t>(encoder.buffer, encoder.buffer + encoder.bufferSize),
                                       metadata);
        return result;
    }
    // A script the decoder took and the encoder does not: the scans as
    // libjpeg lays them out.
    JpegCompressor plainEncoder;
    if (!WriteCoefficients(coefficients.get(), &plainEncoder, nullptr)) {
        return LibraryFailure(*coefficients);
    }
    // The metadata goes in as every JPEG output's does.
    result.file = WithJpegMetadata(
        std::vector<std::uint8_t>(plainEncoder.buffer, plainEncoder.buffer + plainEncoder.bufferSize), metadata);
    return result;
}

}  // namespace filter_host
