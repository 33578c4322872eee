#include "jpeg_kept_blocks.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "byte_order.h"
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

// Four floats that the compiler keeps in one vector register and works on
// at once (GCC's and Clang's vector extension), each lane rounded as a
// scalar float would be.
using FourFloats = float __attribute__((vector_size(16)));

// One row of eight, as two vectors: lanes 0-3, then 4-7.
struct EightFloats {
    FourFloats low;
    FourFloats high;
};

// The forward DCT as JPEG defines it, separable: coefficient (u, v) is the
// sum over the block of C(u, x) * C(v, y) * (sample - 128), with C(u, x) =
// c(u) / 2 * cos((2x + 1) u pi / 16) and c(0) = 1 / sqrt(2), else 1. Eight
// sums along u run at once, in vectors; each is added up in the order of x
// (or y) from zero, as a plain loop over u would add it.
class ForwardDct {
public:
    ForwardDct() {
        for (int x = 0; x < kBlockSide; ++x) {
            float row[kBlockSide];
            for (int u = 0; u < kBlockSide; ++u) {
                const double scale = u == 0 ? 0.5 / std::sqrt(2.0) : 0.5;
                row[u] = static_cast<float>(scale * std::cos((2 * x + 1) * u * kPi / 16.0));
                basis[x][u] = row[u];
            }
            std::memcpy(&basisRows[x].low, row, sizeof basisRows[x].low);
            std::memcpy(&basisRows[x].high, row + 4, sizeof basisRows[x].high);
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
        EightFloats across[kBlockSide];  // each row transformed along x
        for (int y = 0; y < kBlockSide; ++y) {
            across[y] = Combined(samples + y * kBlockSide, -128.0f);
        }
        float transformed[kBlockSamples];
        for (int v = 0; v < kBlockSide; ++v) {
            FourFloats low = {0.0f, 0.0f, 0.0f, 0.0f};
            FourFloats high = low;
            for (int y = 0; y < kBlockSide; ++y) {
                const float weight = basis[y][v];
                low += weight * across[y].low;
                high += weight * across[y].high;
            }
            std::memcpy(transformed + v * kBlockSide, &low, sizeof low);
            std::memcpy(transformed + v * kBlockSide + 4, &high, sizeof high);
        }
        for (int k = 0; k < kBlockSamples; ++k) {
            // Eight-bit samples keep every coefficient within the eleven
            // bits the entropy coders take.
            coefficients[k] =
                static_cast<JCOEF>(std::clamp(RoundedAwayFromZero(transformed[k] * reciprocals[k]), -2047, 2047));
        }
    }

private:
    // The sum over x of (weights[x] + offset) * C(u, x), for each u.
    EightFloats Combined(const float weights[kBlockSide], float offset) const {
        FourFloats low = {0.0f, 0.0f, 0.0f, 0.0f};
        FourFloats high = low;
        for (int x = 0; x < kBlockSide; ++x) {
            const float weight = weights[x] + offset;
            low += weight * basisRows[x].low;
            high += weight * basisRows[x].high;
        }
        return EightFloats{low, high};
    }

    float basis[kBlockSide][kBlockSide];  // C(u, x) at [x][u]
    EightFloats basisRows[kBlockSide];    // the same, row x as vectors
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
            MarkRow(y, decoded.TopDownRow(y), faded.TopDownRow(y), faded.width);
        }
    }

    // Row `y`, from the top, of both pictures, each `width` pixels.
    void MarkRow(std::int32_t y, const std::uint8_t* before, const std::uint8_t* after, std::int32_t width) {
        MarkRow(before, after, width, changed.data() + wordsPerRow * static_cast<std::size_t>(y),
                notWhite.data() + wordsPerRow * static_cast<std::size_t>(y));
    }

    BlockKind KindOf(const PixelBox& reach) const {
        if (reach.Empty()) {
            return BlockKind::Kept;
        }
        std::uint64_t anyChanged = 0;
        std::uint64_t anyNotWhite = 0;
        const auto firstWord = static_cast<std::size_t>(reach.left) / 64;
        const auto lastWord = static_cast<std::size_t>(reach.right - 1) / 64;
        // A reach is at most 36 pixels across (a block of a component
        // sampled at a quarter, with its upsampling's reach), so it lies in
        // at most two words of a row.
        const std::uint64_t firstMask = WordMask(firstWord, reach);
        const std::uint64_t secondMask = lastWord > firstWord ? WordMask(firstWord + 1, reach) : 0;
        for (std::int32_t y = reach.top; y < reach.bottom; ++y) {
            const std::size_t row = wordsPerRow * static_cast<std::size_t>(y) + firstWord;
            anyChanged |= changed[row] & firstMask;
            anyNotWhite |= notWhite[row] & firstMask;
            if (secondMask != 0) {
                anyChanged |= changed[row + 1] & secondMask;
                anyNotWhite |= notWhite[row + 1] & secondMask;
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
        const auto pixels = static_cast<std::size_t>(width);
        for (std::size_t first = 0, word = 0; first < pixels; first += 64, ++word) {
            const std::size_t count = std::min<std::size_t>(64, pixels - first);
            const std::size_t offset = 3 * first;
            changedWords[word] = ChangedBits(before + offset, after + offset, count);
            notWhiteWords[word] = NotWhiteBits(after + offset, count);
        }
    }

    static std::uint64_t LowBits(std::size_t count) {
        return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    }

    // The kept middle is most of a picture, and whole runs of it compare
    // equal at memcmp's speed.
    static std::uint64_t ChangedBits(const std::uint8_t* before, const std::uint8_t* after, std::size_t count) {
        if (std::memcmp(before, after, 3 * count) == 0) {
            return 0;
        }
        // Bits gather in a register: or-ing each into memory would chain
        // every pixel on the one before.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < count; ++i, before += 3, after += 3) {
            const unsigned difference = static_cast<unsigned>((before[0] ^ after[0]) | (before[1] ^ after[1]) |
                                                              (before[2] ^ after[2]));
            bits |= static_cast<std::uint64_t>(difference != 0) << i;
        }
        return bits;
    }

    // A run with no byte of 255 has no white pixel, and a run of nothing
    // else is all white; only the runs between need each pixel looked at.
    static std::uint64_t NotWhiteBits(const std::uint8_t* after, std::size_t count) {
        if (std::memchr(after, 255, 3 * count) == nullptr) {
            return LowBits(count);
        }
        // Each byte equal to the next, the first being 255.
        if (std::memcmp(after, after + 1, 3 * count - 1) == 0) {
            return 0;
        }
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < count; ++i, after += 3) {
            const unsigned white = static_cast<unsigned>(after[0] & after[1] & after[2]);
            bits |= static_cast<std::uint64_t>(white != 255) << i;
        }
        return bits;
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
    // The kind of each of the row's blocks, which components sampled alike
    // share, since their blocks reach the same pixels; `classifies` for the
    // row of the first such component, which works the kinds out.
    BlockKind* kinds;
    bool classifies;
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

void ClassifyRow(const BlockRow& row, const Recoding& work) {
    if (!row.classifies) {
        return;
    }
    for (JDIMENSION blockColumn = 0; blockColumn < row.blockCount; ++blockColumn) {
        const PixelBox reach = BlockReach(row.plan->scale, static_cast<std::int32_t>(blockColumn), row.rowIndex,
                                          work.faded->width, work.faded->height);
        row.kinds[blockColumn] = work.flags->KindOf(reach);
    }
}

void RecodeRow(const BlockRow& row, const Recoding& work, BlockCounts* counts) {
    const ComponentPlan& plan = *row.plan;
    for (JDIMENSION blockColumn = 0; blockColumn < row.blockCount; ++blockColumn) {
        const auto columnIndex = static_cast<std::int32_t>(blockColumn);
        switch (row.kinds[blockColumn]) {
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

// For each component, the first component sampled as it is, whose blocks'
// kinds it shares.
std::vector<int> KindSharers(const jpeg_decompress_struct& info) {
    std::vector<int> sharers;
    for (int component = 0; component < info.num_components; ++component) {
        const jpeg_component_info& sampling = info.comp_info[component];
        int first = component;
        for (int earlier = component - 1; earlier >= 0; --earlier) {
            const jpeg_component_info& other = info.comp_info[earlier];
            if (other.h_samp_factor == sampling.h_samp_factor && other.v_samp_factor == sampling.v_samp_factor) {
                first = earlier;
            }
        }
        sharers.push_back(first);
    }
    return sharers;
}

// Room for the kind of every block of each component that works kinds out
// (KindSharers); the others' stay empty.
std::vector<std::vector<BlockKind>> KindGrids(const jpeg_decompress_struct& info, const std::vector<int>& sharers) {
    std::vector<std::vector<BlockKind>> grids(static_cast<std::size_t>(info.num_components));
    for (int component = 0; component < info.num_components; ++component) {
        if (sharers[static_cast<std::size_t>(component)] == component) {
            const jpeg_component_info& sampling = info.comp_info[component];
            grids[static_cast<std::size_t>(component)].resize(static_cast<std::size_t>(sampling.width_in_blocks) *
                                                              sampling.height_in_blocks);
        }
    }
    return grids;
}

// Every component's block rows, in `rows` (sized by TotalBlockRows), made
// writable, each with its place in `grids` (KindGrids). False with the
// library's message in the decoder's failure when libjpeg fails. The arrays
// lie whole in memory, so the rows stay where they are once fetched.
bool FetchBlockRows(JpegCoefficients* coded, const ComponentPlan* plans, const std::vector<int>& sharers,
                    std::vector<std::vector<BlockKind>>* grids, BlockRow* rows) {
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
            const int sharer = sharers[static_cast<std::size_t>(component)];
            BlockKind* kinds = (*grids)[static_cast<std::size_t>(sharer)].data() +
                               static_cast<std::size_t>(blockRow) * sampling.width_in_blocks;
            rows[next++] = BlockRow{plans + component,
                                    sampling.quant_table->quantval,
                                    blocks[0],
                                    sampling.width_in_blocks,
                                    static_cast<std::int32_t>(blockRow),
                                    kinds,
                                    sharer == component};
        }
    }
    return true;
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

// False with the library's message in the encoder's failure when libjpeg
// fails. With `script`, the scans come in its order; without it a
// progressive input is written in libjpeg's simple progression. With
// `gate`, each row of blocks is coded once the gate lets it through.
bool WriteCoefficients(JpegCoefficients* coded, JpegCompressor* encoder, const std::vector<jpeg_scan_info>* script,
                       BlockRowGate* gate = nullptr) {
    if (setjmp(encoder->failure.jump)) {
        return false;
    }
    j_decompress_ptr input = &coded->decoder.info;
    jpeg_compress_struct* output = &encoder->info;
    jpeg_create_compress(output);
    JpegBlockArrays::LendTo(output, gate);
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

// True when a decoder must hold every coefficient to decode the pixels: a
// progressive file, or a sequential one whose first scan leaves a component
// out. Read from the markers before the first scan; false where they do not
// read.
bool HoldsEveryCoefficient(const PixelBytes& file) {
    const JpegHeader header = WalkJpegHeader(file.data(), file.size());
    if (!header.scanStart || *header.scanStart + 4 >= file.size()) {
        return false;
    }
    const std::uint8_t scanComponents = file[*header.scanStart + 4];
    for (const JpegSegment& segment : header.segments) {
        const std::uint8_t marker = segment.marker;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && segment.dataLength >= 6) {
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            return progressive || scanComponents < file[segment.dataOffset + 5];
        }
    }
    return false;
}

KeptBlocksJpeg LibraryFailure(const JpegFailure& failure) {
    KeptBlocksJpeg result;
    result.fullRecodeReason = std::string("libjpeg could not copy its blocks (") + failure.message + ")";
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
    : file(std::move(bytes)), coefficients(std::make_unique<JpegCoefficients>(workers)) {
    // Where the decoder holds every coefficient anyway, a second reading
    // beside it would hold them twice, for no time saved.
    if (workers == nullptr || workers->ThreadCount() < 2 || HoldsEveryCoefficient(file)) {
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

namespace {

void CheckSize(const jpeg_decompress_struct& info, const RgbImage& picture) {
    if (info.image_width != static_cast<JDIMENSION>(picture.width) ||
        info.image_height != static_cast<JDIMENSION>(picture.height)) {
        throw ImageError("the pictures are not of this JPEG's size");
    }
}

// The result where the blocks cannot be kept, or nothing.
std::optional<KeptBlocksJpeg> Refusal(const JpegCoefficients& coefficients, bool coefficientsRead, const RgbImage& faded) {
    const jpeg_decompress_struct& info = coefficients.decoder.info;
    if (!coefficientsRead) {
        return LibraryFailure(coefficients.decoder.failure);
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
    return std::nullopt;
}

// Every block row of a picture laid out for the work on its blocks.
struct BlockWork {
    std::vector<ComponentPlan> plans;
    std::vector<int> sharers;
    std::vector<std::vector<BlockKind>> grids;
    std::vector<BlockRow> rows;
    std::vector<BlockCounts> counts;
};

// False with the library's message in the decoder's failure when libjpeg
// fails.
bool LayOutBlockWork(JpegCoefficients* coefficients, BlockWork* work) {
    const jpeg_decompress_struct& info = coefficients->decoder.info;
    work->plans = PlansOf(info);
    work->sharers = KindSharers(info);
    work->grids = KindGrids(info, work->sharers);
    work->rows.resize(TotalBlockRows(info));
    work->counts.resize(work->rows.size());
    return FetchBlockRows(coefficients, work->plans.data(), work->sharers, &work->grids, work->rows.data());
}

// The counts of every kind, or the reason to code in full.
KeptBlocksJpeg Tally(const std::vector<BlockCounts>& counts) {
    KeptBlocksJpeg result;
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
    return result;
}

void WithFile(const JpegCompressor& encoder, const ImageMetadata& metadata, KeptBlocksJpeg* result) {
    result->file =
        WithJpegMetadata(std::vector<std::uint8_t>(encoder.buffer, encoder.buffer + encoder.bufferSize), metadata);
}

// `counted` with the file written from the blocks as they now are: in the
// input's scans where the encoder takes them, else in libjpeg's.
KeptBlocksJpeg WriteKeptBlocks(JpegCoefficients* coefficients, const std::vector<jpeg_scan_info>& script,
                               const ImageMetadata& metadata, KeptBlocksJpeg counted) {
    JpegCompressor encoder;
    if (!script.empty() && WriteCoefficients(coefficients, &encoder, &script)) {
        WithFile(encoder, metadata, &counted);
        return counted;
    }
    // A script the decoder took and the encoder does not: the scans as
    // libjpeg lays them out.
    JpegCompressor plainEncoder;
    if (!WriteCoefficients(coefficients, &plainEncoder, nullptr)) {
        return LibraryFailure(plainEncoder.failure);
    }
    WithFile(plainEncoder, metadata, &counted);
    return counted;
}

// The new file from `flags` (Encode describes it), with the blocks of
// `coefficients` changed in place.
KeptBlocksJpeg KeepBlocks(JpegCoefficients* coefficients, const PixelBytes& file, const RgbImage& faded,
                          const PixelFlags& flags, const ImageMetadata& metadata, TaskRunner* workers) {
    BlockWork blocks;
    if (!LayOutBlockWork(coefficients, &blocks)) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    const ForwardDct dct;
    const Recoding work{&faded, &flags, &dct};
    InPieces(workers, blocks.rows.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            ClassifyRow(blocks.rows[row], work);
        }
    });
    InPieces(workers, blocks.rows.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            RecodeRow(blocks.rows[row], work, &blocks.counts[row]);
        }
    });
    KeptBlocksJpeg counted = Tally(blocks.counts);
    if (!counted.fullRecodeReason.empty()) {
        return counted;
    }
    return WriteKeptBlocks(coefficients, ScanScript(file, coefficients->decoder.info), metadata, std::move(counted));
}

// The rows of MCUs of a picture whose blocks are worked on while the
// compressor codes them. A row is ready once the comparison has passed
// every pixel its blocks reach, and the decoder every block of it; it is
// then finished (its blocks classified and changed) once, by whichever
// thread comes first: a helper, or the compressor that needs it. The
// comparison runs on a thread that waits for nothing, so every row becomes
// ready or the work is abandoned, and no thread waits for one that nobody
// will finish.
class McuRowsInFlight : public BlockRowGate {
public:
    McuRowsInFlight(const jpeg_decompress_struct& info, jvirt_barray_ptr* componentArrays, BlockWork* blockWork,
                    const Recoding& recoding)
        : work(blockWork),
          recode(recoding),
          arrays(componentArrays, componentArrays + info.num_components),
          mcuRowHeight(kBlockSide * info.max_v_samp_factor),
          height(static_cast<std::int32_t>(info.image_height)),
          states(info.total_iMCU_rows, State::Waiting) {
        std::size_t firstRow = 0;
        for (int component = 0; component < info.num_components; ++component) {
            const jpeg_component_info& sampling = info.comp_info[component];
            components.push_back(ComponentRows{firstRow, sampling.height_in_blocks,
                                               static_cast<JDIMENSION>(sampling.v_samp_factor)});
            firstRow += sampling.height_in_blocks;
        }
    }

    std::size_t McuRowCount() const { return states.size(); }

    // The MCU rows made ready by the comparison having marked the
    // picture's rows [0, markedRows): a row's blocks reach half a sample
    // into the next row of MCUs, and the decoder has read every block of
    // a row once it gives pixels of the next but one.
    std::size_t ReadyFor(std::int32_t markedRows) const {
        if (markedRows >= height) {
            return states.size();
        }
        return static_cast<std::size_t>(std::max(0, markedRows / mcuRowHeight - 1));
    }

    void MakeReady(std::size_t readyRows) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ready = std::max(ready, readyRows);
        }
        changed.notify_all();
    }

    void Abandon() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
    }

    // Finishes MCU row `row` unless another thread has claimed it.
    void FinishIfUnclaimed(std::size_t row) {
        if (Claim(row)) {
            Finish(row);
        }
    }

    // Every row nobody finished, once every row is ready.
    void FinishTheRest() {
        for (std::size_t row = 0; row < states.size(); ++row) {
            FinishIfUnclaimed(row);
        }
    }

    bool WaitForRows(jvirt_barray_ptr array, JDIMENSION endRow) noexcept override {
        const auto component = static_cast<std::size_t>(std::find(arrays.begin(), arrays.end(), array) - arrays.begin());
        if (component == arrays.size() || endRow == 0) {
            return component != arrays.size();
        }
        const std::size_t last = std::min<std::size_t>((endRow - 1) / components[component].rowsPerMcuRow,
                                                       states.size() - 1);
        for (std::size_t row = 0; row <= last; ++row) {
            if (!Await(row)) {
                return false;
            }
        }
        return true;
    }

private:
    enum class State { Waiting, Claimed, Finished };

    struct ComponentRows {
        std::size_t firstRow;  // its first block row in the work's rows
        JDIMENSION blockRows;
        JDIMENSION rowsPerMcuRow;
    };

    bool Claim(std::size_t row) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (states[row] != State::Waiting) {
            return false;
        }
        states[row] = State::Claimed;
        return true;
    }

    // The blocks of MCU row `row`: every component's kinds first, since
    // components sampled alike share them.
    void Finish(std::size_t row) {
        ForEachBlockRow(row, [this](std::size_t index) { ClassifyRow(work->rows[index], recode); });
        ForEachBlockRow(row, [this](std::size_t index) {
            RecodeRow(work->rows[index], recode, &work->counts[index]);
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            states[row] = State::Finished;
        }
        changed.notify_all();
    }

    template <typename Visit>
    void ForEachBlockRow(std::size_t row, const Visit& visit) const {
        for (const ComponentRows& rows : components) {
            const std::size_t first = row * rows.rowsPerMcuRow;
            const std::size_t last = std::min<std::size_t>(first + rows.rowsPerMcuRow, rows.blockRows);
            for (std::size_t blockRow = first; blockRow < last; ++blockRow) {
                visit(rows.firstRow + blockRow);
            }
        }
    }

    // Until row `row` is finished, finishing it here once it is ready and
    // nobody has claimed it; false when the work is abandoned first.
    bool Await(std::size_t row) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return abandoned || ready > row; });
        if (abandoned) {
            return false;
        }
        if (states[row] == State::Waiting) {
            states[row] = State::Claimed;
            lock.unlock();
            Finish(row);
            return true;
        }
        changed.wait(lock, [&] { return abandoned || states[row] == State::Finished; });
        return states[row] == State::Finished;
    }

    BlockWork* work;
    const Recoding recode;
    std::vector<jvirt_barray_ptr> arrays;  // by component
    std::vector<ComponentRows> components;
    const std::int32_t mcuRowHeight;
    const std::int32_t height;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<State> states;  // by MCU row
    std::size_t ready = 0;      // rows [0, ready) are ready
    bool abandoned = false;
};

// As KeepBlocks, for a picture faded in place, on two threads or more: the
// input's pixels are decoded again on this thread and compared with the
// faded ones row by row; each row of MCUs is finished by a helper as soon
// as the comparison has passed it, and the compressor, on another thread,
// codes the rows meanwhile, each once it is finished.
KeptBlocksJpeg KeepBlocksAsTheyAreCompared(JpegCoefficients* coefficients, const PixelBytes& file,
                                           const RgbImage& faded, const ImageMetadata& metadata,
                                           TaskRunner* workers) {
    const jpeg_decompress_struct& info = coefficients->decoder.info;
    BlockWork blocks;
    if (!LayOutBlockWork(coefficients, &blocks)) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    PixelFlags flags(faded.width, faded.height);
    const ForwardDct dct;
    McuRowsInFlight mcuRows(info, coefficients->arrays, &blocks, Recoding{&faded, &flags, &dct});
    std::vector<jpeg_scan_info> script;
    JpegCompressor encoder;
    bool written = false;
    bool decodedAgain = false;
    {
        TaskBatch batch(workers);
        batch.Add([&] {
            script = ScanScript(file, info);
            written = WriteCoefficients(coefficients, &encoder, script.empty() ? nullptr : &script, &mcuRows);
        });
        std::vector<std::uint8_t> decodedRow(3 * static_cast<std::size_t>(faded.width));
        std::size_t helped = 0;
        decodedAgain = DecodeKeptCoefficients(coefficients, decodedRow.data(), [&](std::int32_t y, const std::uint8_t* row) {
            flags.MarkRow(y, row, faded.TopDownRow(y), faded.width);
            const std::size_t ready = mcuRows.ReadyFor(y + 1);
            if (ready == helped) {
                return;
            }
            mcuRows.MakeReady(ready);
            // Beneath libjpeg's frames: a helper that cannot be queued
            // leaves its row to the compressor.
            try {
                for (; helped < ready; ++helped) {
                    batch.Add([&mcuRows, helped] { mcuRows.FinishIfUnclaimed(helped); });
                }
            } catch (...) {
                helped = ready;
            }
        });
        if (decodedAgain) {
            mcuRows.MakeReady(mcuRows.McuRowCount());
        } else {
            mcuRows.Abandon();
        }
        batch.WaitForAll();
    }
    if (!decodedAgain) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    mcuRows.FinishTheRest();
    KeptBlocksJpeg counted = Tally(blocks.counts);
    if (!counted.fullRecodeReason.empty()) {
        return counted;
    }
    if (written) {
        WithFile(encoder, metadata, &counted);
        return counted;
    }
    if (script.empty()) {
        return LibraryFailure(encoder.failure);
    }
    return WriteKeptBlocks(coefficients, {}, metadata, std::move(counted));
}

}  // namespace

KeptBlocksJpeg CodedJpeg::Encode(const RgbImage& decoded, const RgbImage& faded, const ImageMetadata& metadata,
                                 TaskRunner* workers) {
    const jpeg_decompress_struct& info = coefficients->decoder.info;
    CheckSize(info, decoded);
    CheckSize(info, faded);
    if (std::optional<KeptBlocksJpeg> refusal = Refusal(*coefficients, coefficientsRead, faded)) {
        return *std::move(refusal);
    }
    PixelFlags flags(faded.width, faded.height);
    InPieces(workers, static_cast<std::size_t>(faded.height), [&](std::size_t first, std::size_t last) {
        flags.MarkRows(decoded, faded, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
    });
    return KeepBlocks(coefficients.get(), file, faded, flags, metadata, workers);
}

KeptBlocksJpeg CodedJpeg::EncodeFaded(const RgbImage& faded, const ImageMetadata& metadata, TaskRunner* workers) {
    CheckSize(coefficients->decoder.info, faded);
    if (std::optional<KeptBlocksJpeg> refusal = Refusal(*coefficients, coefficientsRead, faded)) {
        return *std::move(refusal);
    }
    if (workers != nullptr && workers->ThreadCount() >= 2) {
        return KeepBlocksAsTheyAreCompared(coefficients.get(), file, faded, metadata, workers);
    }
    PixelFlags flags(faded.width, faded.height);
    std::vector<std::uint8_t> decodedRow(3 * static_cast<std::size_t>(faded.width));
    if (!DecodeKeptCoefficients(coefficients.get(), decodedRow.data(), [&](std::int32_t y, const std::uint8_t* row) {
            flags.MarkRow(y, row, faded.TopDownRow(y), faded.width);
        })) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    return KeepBlocks(coefficients.get(), file, faded, flags, metadata, workers);
}

}  // namespace filter_host
