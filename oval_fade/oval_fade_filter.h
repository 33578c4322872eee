#ifndef OVAL_FADE_OVAL_FADE_FILTER_H
#define OVAL_FADE_OVAL_FADE_FILTER_H

#include "filter_sdk/filter_base.h"

// Fades a picture into a white oval frame: pixels inside an inner ellipse are
// kept, pixels outside the ellipse inscribed in the image turn white, and the
// ring between the two blends towards white along a quarter sine wave.
// Apply works in under 64 KB of the calling thread's stack and allocates
// nothing.
class OvalFadeFilter final : public ConcreteFilter<OvalFadeFilter> {
public:
    static constexpr FilterId kFilterId = MakeFilterId('C', 'N', 'T', 'S');

    FilterId GetFilterId() const noexcept override;
    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src,
                       std::uint8_t* dst, std::int32_t extra) const noexcept override;
};

#endif
