#include "jpeg_kept_blocks.h"

#include <algorithm>
#include <cmath>

#include "jpeg_codec.h"
#include "jpeg_library.h"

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
// sum over the block of basis[u][x] * basis[v][y] * (sample - 128). The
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

    void Quantise(const float samples[kBlockSamples], const UINT16 quantisers[kBlockSamples],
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
            const float quantiser = std::max<UINT16>(quantisers[k], 1);
            // Eight-bit samples keep every coefficient within the eleven
            // bits the entropy coders take.
            coefficients[k] = static_cast<JCOEF>(std::clamp(RoundedAwayFromZero(transformed[k] / quantiser), -2047, 2047));
        }
    }

private:
    float basis[kBlockSide][kBlockSide];  // [x][u]
};

enum class BlockKind { Kept, White, Recoded };

// Two bits a pixel, packed by rows: whether the filter changed it, and
// whether its output is anything but white. Built in one pass, so that each
// block asks about its reach a few words at a time.
class PixelFlags {
public:
    PixelFlags(const RgbImage& decoded, const RgbImage& faded)
        : wordsPerRow((static_cast<std::size_t>(faded.width) + 63) / 64),
          changed(wordsPerRow * static_cast<std::size_t>(faded.height), 0),
          notWhite(changed.size(), 0) {
        for (std::int32_t y = 0; y < faded.height; ++y) {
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

// How a component's sample follows from a pixel: the channel itself in an
// RGB JPEG, else the JFIF conversion to YCbCr (whose luma is also a
// grayscale JPEG's one component).
struct SampleWeights {
    float blue;
    float green;
    float red;
    float offset;
};

SampleWeights WeightsOf(J_COLOR_SPACE space, int component) {
    if (space == JCS_RGB) {
        return component == 0 ? SampleWeights{0.0f, 0.0f, 1.0f, 0.0f}
               : component == 1 ? SampleWeights{0.0f, 1.0f, 0.0f, 0.0f}
                                : SampleWeights{1.0f, 0.0f, 0.0f, 0.0f};
    }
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
};

// The block's samples from the filter's pixels, each the mean of the
// pixels it spans; beyond the picture's edge the last row and column
// repeat, as libjpeg's encoder pads them.
void BlockSamples(const RgbImage& faded, const ComponentPlan& plan, std::int32_t blockColumn, std::int32_t blockRow,
                  float samples[kBlockSamples]) {
    const SampleWeights& weights = plan.weights;
    const float share = 1.0f / static_cast<float>(plan.scale.columns * plan.scale.rows);
    for (int v = 0; v < kBlockSide; ++v) {
        for (int u = 0; u < kBlockSide; ++u) {
            const std::int32_t firstX = (blockColumn * kBlockSide + u) * plan.scale.columns;
            const std::int32_t firstY = (blockRow * kBlockSide + v) * plan.scale.rows;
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

// The DC alone that decodes to white: 255 in luma and in each channel of
// RGB, rounded up so that the decoder's clamp makes it exact; 128 (a zero
// coefficient) in chroma.
void MakeWhite(const ComponentPlan& plan, const UINT16 quantisers[kBlockSamples], JCOEF coefficients[kBlockSamples]) {
    std::fill(coefficients, coefficients + kBlockSamples, JCOEF{0});
    if (plan.space != JCS_RGB && plan.component != 0) {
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
const char* ReasonToRecode(const jpeg_decompress_struct& info, const RgbImage& faded, const ImageMetadata& metadata) {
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
        if (metadata.resolution) {
            return "an RGB JPEG has no JFIF header to state its resolution";
        }
        break;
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
    }
    return nullptr;
}

// Everything the coding needs that lives outside the frame holding setjmp.
struct Recoding {
    const std::uint8_t* data;
    std::size_t size;
    const RgbImage* decoded;
    const RgbImage* faded;
    const ImageMetadata* metadata;
    std::uint8_t* exifMarker;
    const PixelFlags* flags;
    const ForwardDct* dct;
    KeptBlocksJpeg* result;
};

void RecodeComponent(j_decompress_ptr info, jvirt_barray_ptr coefficients, const ComponentPlan& plan,
                     const Recoding& work) {
    const jpeg_component_info& component = info->comp_info[plan.component];
    const UINT16* quantisers = component.quant_table->quantval;
    const std::int32_t width = work.faded->width;
    const std::int32_t height = work.faded->height;
    for (JDIMENSION blockRow = 0; blockRow < component.height_in_blocks; ++blockRow) {
        JBLOCKARRAY row = (*info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info), coefficients,
                                                           blockRow, 1, TRUE);
        const auto rowIndex = static_cast<std::int32_t>(blockRow);
        for (JDIMENSION blockColumn = 0; blockColumn < component.width_in_blocks; ++blockColumn) {
            const auto columnIndex = static_cast<std::int32_t>(blockColumn);
            const PixelBox reach = BlockReach(plan.scale, columnIndex, rowIndex, width, height);
            switch (work.flags->KindOf(reach)) {
            case BlockKind::Kept:
                ++work.result->keptBlocks;
                break;
            case BlockKind::White:
                ++work.result->whiteBlocks;
                MakeWhite(plan, quantisers, row[0][blockColumn]);
                break;
            case BlockKind::Recoded: {
                ++work.result->recodedBlocks;
                float samples[kBlockSamples];
                BlockSamples(*work.faded, plan, columnIndex, rowIndex, samples);
                work.dct->Quantise(samples, quantisers, row[0][blockColumn]);
                break;
            }
            }
        }
    }
}

void WriteCoefficients(JpegCompressor* encoder, j_decompress_ptr input, jvirt_barray_ptr* coefficients,
                       const Recoding& work) {
    jpeg_compress_struct* output = &encoder->info;
    jpeg_create_compress(output);
    jpeg_mem_dest(output, &encoder->buffer, &encoder->bufferSize);
    jpeg_copy_critical_parameters(input, output);
    output->restart_interval = input->restart_interval;
    output->arith_code = input->arith_code;
    // As the full encoding does: optimised tables cost a second pass over
    // every block, three times the time of the one pass.
    output->optimize_coding = FALSE;
    if (input->progressive_mode != 0) {
        jpeg_simple_progression(output);
    }
    SetJpegDensity(output, *work.metadata);
    jpeg_write_coefficients(output, coefficients);
    WriteJpegMarkers(output, *work.metadata, work.exifMarker);
    jpeg_finish_compress(output);
}

// False with the library's message in the decoder's failure when libjpeg
// fails; true otherwise, with the file or the reason to code it in full.
bool Recode(JpegDecompressor* decoder, JpegCompressor* encoder, const Recoding& work) {
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    j_decompress_ptr info = &decoder->info;
    jpeg_create_decompress(info);
    info->progress = &decoder->progress;
    jpeg_mem_src(info, work.data, static_cast<unsigned long>(work.size));
    jpeg_read_header(info, TRUE);
    if (info->image_width != static_cast<JDIMENSION>(work.faded->width) ||
        info->image_height != static_cast<JDIMENSION>(work.faded->height)) {
        std::snprintf(decoder->failure.message, sizeof decoder->failure.message, "the picture's size differs");
        return false;
    }
    if (const char* reason = ReasonToRecode(*info, *work.faded, *work.metadata)) {
        work.result->fullRecodeReason = reason;
        return true;
    }
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(info);
    if (!AllCoefficientsSent(*info)) {
        work.result->fullRecodeReason = "its scans leave coefficients out, which decoders then estimate";
        return true;
    }
    for (int component = 0; component < info->num_components; ++component) {
        const jpeg_component_info& sampling = info->comp_info[component];
        const ComponentPlan plan{info->jpeg_color_space, component,
                                 {info->max_h_samp_factor / sampling.h_samp_factor,
                                  info->max_v_samp_factor / sampling.v_samp_factor},
                                 WeightsOf(info->jpeg_color_space, component)};
        RecodeComponent(info, coefficients[component], plan, work);
    }
    // The encoder's errors leave through the same jump.
    encoder->info.err = &decoder->failure.manager;
    WriteCoefficients(encoder, info, coefficients, work);
    jpeg_finish_decompress(info);
    return true;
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
    JCOEF quantised[kBlockSamples];
    ForwardDct().Quantise(blockSamples, steps, quantised);
    std::copy(quantised, quantised + kBlockSamples, coefficients);
}

KeptBlocksJpeg EncodeJpegKeepingBlocks(const std::uint8_t* data, std::size_t size, const RgbImage& decoded,
                                       const RgbImage& faded, const ImageMetadata& metadata) {
    if (!LooksLikeJpeg(data, size) || decoded.width != faded.width || decoded.height != faded.height) {
        throw ImageError("not the JPEG of this picture");
    }
    KeptBlocksJpeg result;
    const PixelFlags flags(decoded, faded);
    std::vector<std::uint8_t> exifMarker(JpegExifMarkerBytes(metadata));
    const ForwardDct dct;
    const Recoding work{data,
                        size,
                        &decoded,
                        &faded,
                        &metadata,
                        exifMarker.data(),
                        &flags,
                        &dct,
                        &result};
    JpegDecompressor decoder;
    JpegCompressor encoder;
    if (!Recode(&decoder, &encoder, work)) {
        result = KeptBlocksJpeg{};
        result.fullRecodeReason = std::string("libjpeg could not copy its blocks (") + decoder.failure.message + ")";
        return result;
    }
    if (result.fullRecodeReason.empty()) {
        result.file.assign(encoder.buffer, encoder.buffer + encoder.bufferSize);
    }
    return result;
}

}  // namespace filter_host
