// The path for any processor: plain C++.
#include <cstddef>
#include <cstring>

#include "fade_paths.h"
#include "fast_band_weight.h"

namespace oval_fade {
namespace {

// Each offset goes through the true division in NormalisedDistance, not a reciprocal, so near a
// tie FastBandWeight can hand the same m to BandWeight.
void BandWeights(double columnDivisor, double rowTerm, std::int64_t firstOffset, std::int32_t count,
                 std::int32_t* weights) {
    for (std::int32_t i = 0; i < count; ++i) {
        weights[i] = FastBandWeight(NormalisedDistance(firstOffset + i, columnDivisor, rowTerm));
    }
}

// The byte offset start moves both row pointers to the run, whose weights count from 0 there and
// serve each row in turn.
void BlendRows(const RowPointers* rows, int rowCount, std::size_t start, const BandRun& run, bool /*streaming*/) {
    for (int r = 0; r < rowCount; ++r) {
        BlendPixels(rows[r].src + start, rows[r].dst + start, run.weights, 0, run.pixels);
    }
}

void Copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool /*streaming*/) {
    std::memcpy(dst, src, bytes);
}

void Fill(std::uint8_t* dst, std::size_t bytes, bool /*streaming*/) {
    std::memset(dst, 255, bytes);
}

// Empty because this path issues no streaming stores of its own to fence.
void FinishStreaming() {}

}  // namespace

const FadeKernels kPortableKernels = {WeightsInChunks<BandWeights>, BlendRows, Copy, Fill, FinishStreaming};

}  // namespace oval_fade
