#include "jpeg_kept_blocks.h"

#include <algorithm>
#include <cmath>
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

// On one thread a file read in one pass has its blocks read again through
// a window (CodedJpeg's constructor) where its whole-picture arrays would
// take at least this many bytes for each byte of the file: the second
// reading's Huffman decoding costs about ten nanoseconds a byte of the
// file, the arrays' page faults and their handing back nearly one a byte
// of the arrays. Measured on pictures from 0.03 to 0.12 bytes of file a
// byte of arrays; at 0.105 the two ways take the same time, and the window
// the less memory.
constexpr std::uint64_t kCoefficientBytesPerFileByteToStream = 9;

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

// Block row `blockRow` of `component`, made writable, with its place in
// `grids` (KindGrids); libjpeg's errors leave through the decoder's failure.
BlockRow WritableBlockRow(JpegCoefficients* coded, const ComponentPlan* plans, const std::vector<int>& sharers,
                          std::vector<std::vector<BlockKind>>* grids, int component, JDIMENSION blockRow) {
    j_decompress_ptr info = &coded->decoder.info;
    const jpeg_component_info& sampling = info->comp_info[component];
    JBLOCKARRAY blocks = (*info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info),
                                                          coded->arrays[component], blockRow, 1, TRUE);
    const int sharer = sharers[static_cast<std::size_t>(component)];
    BlockKind* kinds =
        (*grids)[static_cast<std::size_t>(sharer)].data() + static_cast<std::size_t>(blockRow) * sampling.width_in_blocks;
    return BlockRow{plans + component,
                    sampling.quant_table->quantval,
                    blocks[0],
                    sampling.width_in_blocks,
                    static_cast<std::int32_t>(blockRow),
                    kinds,
                    sharer == component};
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
        for (JDIMENSION blockRow = 0; blockRow < info->comp_info[component].height_in_blocks; ++blockRow) {
            rows[next++] = WritableBlockRow(coded, plans, sharers, grids, component, blockRow);
        }
    }
    return true;
}

// The start of the marker after the entropy-coded data from `at`: the
// first 0xFF that is neither a stuffed zero nor a restart marker.
std::size_t AfterEntropyCodedData(const PixelBytes& file, std::size_t at) {
    const std::uint8_t* data = file.data();
    while (at + 1 < file.size()) {
        // Coded data is mostly bytes other than 0xFF, which memchr passes
        // many at a time.
        const void* found = std::memchr(data + at, 0xFF, file.size() - 1 - at);
        if (found == nullptr) {
            break;
        }
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        const std::uint8_t next = data[at + 1];
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) {
            return at;
        }
        ++at;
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

// True for a sequential file of one scan of every component, whose data
// ends the file: libjpeg reads it in one pass over its rows, and nothing
// after the scan (a table defined again, say) changes what the pass read.
// Its whole-picture coefficient arrays would take `coefficientBytes`.
bool CodedInOnePass(const PixelBytes& file, std::uint64_t* coefficientBytes) {
    const JpegHeader header = WalkJpegHeader(file.data(), file.size());
    const JpegSegment* frame = nullptr;
    for (const JpegSegment& segment : header.segments) {
        if (IsJpegFrameHeader(segment.marker)) {
            // Baseline, extended and arithmetic sequential frames.
            if (segment.marker != 0xC0 && segment.marker != 0xC1 && segment.marker != 0xC9) {
                return false;
            }
            frame = &segment;
        }
    }
    if (!header.scanStart || frame == nullptr || frame->dataLength < 6) {
        return false;
    }
    const std::uint8_t* frameData = file.data() + frame->dataOffset;
    const std::uint8_t components = frameData[5];
    const std::size_t scan = *header.scanStart;
    if (components == 0 || frame->dataLength < 6 + 3 * std::size_t{components} || file.size() - scan < 5) {
        return false;
    }
    const std::size_t scanLength = BigEndian16(&file[scan + 2]);
    if (scanLength < 3 || scanLength > file.size() - scan - 2 || file[scan + 4] != components) {
        return false;
    }
    *coefficientBytes = CoefficientBytes(frameData, BigEndian16(frameData + 3), BigEndian16(frameData + 1));
    const std::size_t end = AfterEntropyCodedData(file, scan + 2 + scanLength);
    return end + 2 <= file.size() && file[end + 1] == 0xD9;
}

// With `supplier`, the arrays are a window whose rows it makes ready.
bool WriteCoefficients(JpegCoefficients* coded, JpegCompressor* encoder, const std::vector<jpeg_scan_info>* script,
                       BlockRowSupplier* supplier = nullptr) {
    if (setjmp(encoder->failure.jump)) {
        return false;
    }
    j_decompress_ptr input = &coded->decoder.info;
    jpeg_compress_struct* output = &encoder->info;
    jpeg_create_compress(output);
    if (supplier != nullptr) {
        coded->blocks.LendWindowTo(output, supplier);
    } else {
        coded->blocks.LendTo(output, script == nullptr && input->progressive_mode == 0);
    }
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

namespace {

// Runs `work` over [0, count) in one piece a thread on `workers`.
void InStrips(TaskRunner* workers, std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t strips = std::max<std::size_t>(1, std::min<std::size_t>(workers->ThreadCount(), count));
    TaskBatch batch(workers);
    for (std::size_t strip = 0; strip < strips; ++strip) {
        const std::size_t first = count * strip / strips;
        const std::size_t last = count * (strip + 1) / strips;
        batch.Add([&work, first, last] { work(first, last); });
    }
    batch.WaitForAll();
}

// Every row of the picture `coefficients` holds decoded on `workers`, a
// strip a thread, each row to `visit`, which threads call at once for
// different rows. False with libjpeg's message in `message` when it fails.
bool DecodeKeptRowsInStrips(const JpegCoefficients& coefficients, const std::vector<std::uint8_t>& standIn,
                            TaskRunner* workers, const KeptRowVisitor& visit, std::string* message) {
    const jpeg_decompress_struct& info = coefficients.decoder.info;
    const auto width = static_cast<std::size_t>(info.output_width);
    std::mutex failure;
    bool decoded = true;
    InStrips(workers, info.output_height, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint8_t> rowBuffer(3 * width);
        std::string stripMessage;
        if (!DecodeKeptRows(coefficients, standIn, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last),
                            rowBuffer.data(), visit, &stripMessage)) {
            const std::lock_guard<std::mutex> lock(failure);
            if (decoded) {
                decoded = false;
                *message = stripMessage;
            }
        }
    });
    return decoded;
}

}  // namespace

CodedJpeg::CodedJpeg(PixelBytes bytes, TaskRunner* workers, const ReadLimits& limits, BlockHolding holding)
    : file(std::move(bytes)), coefficients(std::make_unique<JpegCoefficients>(workers)) {
    const bool oneThread = workers == nullptr || workers->ThreadCount() < 2;
    std::uint64_t coefficientBytes = 0;
    if (oneThread && holding != BlockHolding::WholePicture && LooksLikeJpeg(file.data(), file.size()) &&
        CodedInOnePass(file, &coefficientBytes) &&
        (holding == BlockHolding::Window || file.size() <= coefficientBytes / kCoefficientBytesPerFileByteToStream)) {
        // The blocks are read again, a window of rows at a time, as the
        // new file is written: the picture's arrays would cost more to
        // fault in and hand back than a second reading of the data.
        picture = ReadJpeg(file.data(), file.size(), limits);
        streamed = true;
        return;
    }
    if (oneThread) {
        picture = ReadJpegKeepingCoefficients(file.data(), file.size(), coefficients.get(), limits);
        return;
    }
    // With threads to spare, the coefficients are read alone, their pages
    // faulted in by other threads meanwhile, and the pixels decoded from
    // them a strip a thread, each strip by a decoder of its own.
    coefficientsRead = ReadJpegCoefficients(file.data(), file.size(), coefficients.get(), limits);
    if (coefficientsRead) {
        standIn = StandInHeader(*coefficients);
        const jpeg_decompress_struct& info = coefficients->decoder.info;
        RgbImage decoded(static_cast<std::int32_t>(info.image_width), static_cast<std::int32_t>(info.image_height));
        std::string message;
        if (!standIn.empty() && DecodeKeptRowsInStrips(*coefficients, standIn, workers,
                                                       [&decoded](std::int32_t y, const std::uint8_t* row) {
                                                           std::memcpy(decoded.TopDownRow(y), row, 3 * static_cast<std::size_t>(decoded.width));
                                                       },
                                                       &message)) {
            decoded.grayscale = info.jpeg_color_space == JCS_GRAYSCALE;
            decoded.metadata = ReadJpegMetadata(file.data(), file.size());
            picture = std::move(decoded);
            return;
        }
    }
    // A file the reading refused, or one no stand-in serves (ink, or more
    // blocks an MCU than a scan takes): the pixels come from an ordinary
    // decode, whose errors are the file's. A file that fails there fails
    // here; one that does not is coded in full if its coefficients could
    // not be read.
    picture = ReadJpeg(file.data(), file.size(), limits);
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

// `counted` with the file written from the blocks as they stand: in the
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

// How many iMCU rows a window holds: the compressor's row and the next,
// which the comparison's rows and smooth upsampling reach into, are all
// that every sampling the tests take needs; two more leave the decoder
// room to read ahead.
constexpr JDIMENSION kWindowIMcuRows = 4;

// The blocks of a file read in one pass (CodedInOnePass), made ready an
// iMCU row at a time for the compressor that pulls them: the row read,
// its pixels decoded and compared with the filter's where `flags` are not
// marked yet, its blocks' kinds worked out and the blocks changed as
// KeepBlocks changes them.
class StreamedBlockRows final : public BlockRowSupplier {
public:
    StreamedBlockRows(JpegCoefficients* blocks, const RgbImage& faded, PixelFlags* marked, bool decodesRows)
        : coded(blocks),
          work{&faded, marked, &dct},
          decodes(decodesRows),
          rowBuffer(decodesRows ? 3 * static_cast<std::size_t>(faded.width) : 0),
          markRow([marked, &faded](std::int32_t y, const std::uint8_t* row) {
              marked->MarkRow(y, row, faded.TopDownRow(y), faded.width);
          }) {
        const jpeg_decompress_struct& info = coded->decoder.info;
        plans = PlansOf(info);
        sharers = KindSharers(info);
        grids = KindGrids(info, sharers);
    }

    // Beneath libjpeg's frames, so nothing here allocates or throws: a
    // failure is noted, and its reason worded later.
    bool Supply(JDIMENSION iMcuRow) override {
        if (failure != RowFailure::None) {
            return false;
        }
        if (setjmp(coded->decoder.failure.jump)) {
            failure = RowFailure::Library;
            return false;
        }
        for (; nextRow <= iMcuRow; ++nextRow) {
            if (!ReadThrough(nextRow)) {
                failure = RowFailure::Library;
                return false;
            }
            ChangeBlocks(nextRow);
            if (counts.beyondRange != 0) {
                failure = RowFailure::BeyondRange;
                return false;
            }
        }
        return true;
    }

    // Why a row could not be made ready, as a clause; empty while all were.
    std::string Failure() const {
        switch (failure) {
        case RowFailure::Library:
            return LibraryFailure(coded->decoder.failure).fullRecodeReason;
        case RowFailure::BeyondRange:
            return "it holds coefficients beyond eight-bit JPEG's range";
        case RowFailure::None:
            break;
        }
        return "";
    }

    KeptBlocksJpeg Counted() const { return Tally({counts}); }

private:
    // The data read through iMCU row `row`, and where the flags come from
    // the decoder, the pixels decoded and marked as far as the row's
    // blocks reach. Beneath Supply's setjmp.
    bool ReadThrough(JDIMENSION row) {
        JpegDecompressor* decoder = &coded->decoder;
        if (!decodes) {
            return ConsumeInputThrough(decoder, row);
        }
        const jpeg_decompress_struct& info = decoder->info;
        const JDIMENSION rowHeight = static_cast<JDIMENSION>(kBlockSide * info.max_v_samp_factor);
        const JDIMENSION reach = (row + 1) * rowHeight + static_cast<JDIMENSION>(info.max_v_samp_factor / 2);
        return VisitRowsUpTo(decoder, std::min(reach, info.output_height), rowBuffer.data(), markRow);
    }

    // Beneath Supply's setjmp.
    void ChangeBlocks(JDIMENSION row) {
        j_decompress_ptr info = &coded->decoder.info;
        for (int component = 0; component < info->num_components; ++component) {
            const jpeg_component_info& sampling = info->comp_info[component];
            const auto rowsOfIMcu = static_cast<JDIMENSION>(sampling.v_samp_factor);
            const JDIMENSION last = std::min((row + 1) * rowsOfIMcu, sampling.height_in_blocks);
            for (JDIMENSION blockRow = row * rowsOfIMcu; blockRow < last; ++blockRow) {
                const BlockRow blockRowWork =
                    WritableBlockRow(coded, plans.data(), sharers, &grids, component, blockRow);
                ClassifyRow(blockRowWork, work);
                RecodeRow(blockRowWork, work, &counts);
            }
        }
    }

    JpegCoefficients* coded;
    const ForwardDct dct;
    const Recoding work;
    const bool decodes;
    std::vector<ComponentPlan> plans;
    std::vector<int> sharers;
    std::vector<std::vector<BlockKind>> grids;
    std::vector<std::uint8_t> rowBuffer;
    // Made once, since libjpeg's jumps would pass a temporary's destructor.
    const KeptRowVisitor markRow;
    BlockCounts counts;
    JDIMENSION nextRow = 0;
    enum class RowFailure { None, Library, BeyondRange } failure = RowFailure::None;
};

}  // namespace

KeptBlocksJpeg CodedJpeg::EncodeStreamed(const RgbImage* decoded, const RgbImage& faded, const ImageMetadata& metadata) {
    if (!StartWindowedCoefficients(file.data(), file.size(), coefficients.get(), kWindowIMcuRows, decoded == nullptr)) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    const jpeg_decompress_struct& info = coefficients->decoder.info;
    if (decoded != nullptr) {
        CheckSize(info, *decoded);
    }
    CheckSize(info, faded);
    if (std::optional<KeptBlocksJpeg> refusal = Refusal(*coefficients, true, faded)) {
        return *std::move(refusal);
    }
    PixelFlags flags(faded.width, faded.height);
    if (decoded != nullptr) {
        flags.MarkRows(*decoded, faded, 0, faded.height);
    }
    StreamedBlockRows rows(coefficients.get(), faded, &flags, decoded == nullptr);
    JpegCompressor encoder;
    const bool written = WriteCoefficients(coefficients.get(), &encoder, nullptr, &rows);
    if (std::string reason = rows.Failure(); !reason.empty()) {
        return KeptBlocksJpeg{{}, std::move(reason), 0, 0, 0};
    }
    if (!written) {
        return LibraryFailure(encoder.failure);
    }
    KeptBlocksJpeg counted = rows.Counted();
    WithFile(encoder, metadata, &counted);
    return counted;
}

KeptBlocksJpeg CodedJpeg::Encode(const RgbImage& decoded, const RgbImage& faded, const ImageMetadata& metadata,
                                 TaskRunner* workers) {
    if (streamed) {
        return EncodeStreamed(&decoded, faded, metadata);
    }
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
    if (streamed) {
        return EncodeStreamed(nullptr, faded, metadata);
    }
    CheckSize(coefficients->decoder.info, faded);
    if (std::optional<KeptBlocksJpeg> refusal = Refusal(*coefficients, coefficientsRead, faded)) {
        return *std::move(refusal);
    }
    PixelFlags flags(faded.width, faded.height);
    if (workers != nullptr && workers->ThreadCount() >= 2 && !standIn.empty()) {
        std::string message;
        if (!DecodeKeptRowsInStrips(*coefficients, standIn, workers,
                                    [&](std::int32_t y, const std::uint8_t* row) {
                                        flags.MarkRow(y, row, faded.TopDownRow(y), faded.width);
                                    },
                                    &message)) {
            KeptBlocksJpeg failed;
            failed.fullRecodeReason = "libjpeg could not copy its blocks (" + message + ")";
            return failed;
        }
        return KeepBlocks(coefficients.get(), file, faded, flags, metadata, workers);
    }
    std::vector<std::uint8_t> decodedRow(3 * static_cast<std::size_t>(faded.width));
    if (!DecodeKeptCoefficients(coefficients.get(), decodedRow.data(), [&](std::int32_t y, const std::uint8_t* row) {
            flags.MarkRow(y, row, faded.TopDownRow(y), faded.width);
        })) {
        return LibraryFailure(coefficients->decoder.failure);
    }
    return KeepBlocks(coefficients.get(), file, faded, flags, metadata, workers);
}

}  // namespace filter_host
