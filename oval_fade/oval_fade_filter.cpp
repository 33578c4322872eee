/*
 * Guards FadeOval's preconditions for callers of the filter interface: a non-positive size or null
 * buffer skips the fade, yet Apply still returns 1.
 */
#include "oval_fade_filter.h"

#include "fade_oval.h"

FilterId OvalFadeFilter::GetFilterId() const noexcept {
    return kFilterId;
}

std::int32_t OvalFadeFilter::Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src,
                                   std::uint8_t* dst, std::int32_t /*extra*/) const noexcept {
    if (width > 0 && height > 0 && src != nullptr && dst != nullptr) {
        oval_fade::FadeOval(width, height, src, dst);
    }
    return 1;
}
