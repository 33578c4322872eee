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
    static void PixelWeightsOf(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                               PixelWeights& packed) {
        PixelWeightsInChunks<PortableKernels>(columnDivisor, rowTerm, firstOffset, count, packed);
    }
    static void Blend(const std::uint8_t* src, std::uint8_t* dst, const std::uint16_t* weightLow,
                      const std::uint16_t* weightFull, std::size_t pixels, bool /*streaming*/) {
        BlendPixels(src, dst, weightLow, weightFull, 0, pixels);
    }
    static void BlendRun(const std::uint8_t* src, std::uint8_t* dst, const BandRun& run, bool streaming) {
        BlendRunInParts<PortableKernels>(src, dst, run, streaming);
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

void BandWeightsPortable(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                         std::int32_t* weights) {
    PortableKernels::BandWeights(columnDivisor, rowTerm, firstOffset, count, weights);
}

}  // namespace oval_fade
