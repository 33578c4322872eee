// The path for any processor: plain C++ on top of the shared span logic.
#include <cstddef>
#include <cstring>

#include "fade_engine.h"
#include "fade_paths.h"
#include "fast_band_weight.h"

namespace oval_fade {
namespace {

struct PortableKernels {
    static void BandWeights(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                            std::int32_t* weights) {
        for (std::int32_t i = 0; i < count; ++i) {
            weights[i] = FastBandWeight(NormalisedDistance(firstOffset + i, columnDivisor, rowTerm));
        }
    }
    static void PixelWeightsOf(double columnDivisor, double rowTerm, std::int64_t firstOffset, WeightSlice& slice,
                               PendingCopies& copies) {
        PixelWeightsInChunks<PortableKernels>(columnDivisor, rowTerm, firstOffset, slice, copies);
    }
    static void BlendRows(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run,
                          bool /*streaming*/) {
        for (int r = 0; r < rowCount; ++r) {
            BlendPixels(rows[r].src + start, rows[r].dst + start, run.weights, 0, run.pixels);
        }
    }
    static void Copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool /*streaming*/) {
        std::memcpy(dst, src, bytes);
    }
    static void Fill(std::uint8_t* dst, std::size_t bytes, bool /*streaming*/) { std::memset(dst, 255, bytes); }
    static void FinishStreaming() {}
};

}  // namespace

void FadeOvalPortable(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst) {
    FadeImage<PortableKernels>(width, height, src, dst);
}

void StoredWeightsPortable(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                           std::uint16_t* outward, std::uint16_t* inward) {
    StoredWeightsOf<PortableKernels>(columnDivisor, rowTerm, firstOffset, count, outward, inward);
}

}  // namespace oval_fade
