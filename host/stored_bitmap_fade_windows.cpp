#include "stored_bitmap_fade.h"

namespace filter_host {

// No route through mapped file pages here: every bitmap is read into memory.
bool FadeStoredBitmap(const FilterBase&, const std::string&, const std::string&, bool) {
    return false;
}

}  // namespace filter_host
