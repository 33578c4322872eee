// Fading a bitmap file into a bitmap file without reading the picture into
// memory: the kernel copies the stored rows into the new file, and the filter
// runs in place on that file's pages. For the largest files this is the
// difference between the cost of a copy and twice that: the picture's
// memory is the new file's, allocated once.
#ifndef HOST_STORED_BITMAP_FADE_H
#define HOST_STORED_BITMAP_FADE_H

#include <string>

#include "filter_sdk/filter_base.h"

namespace filter_host {

// Fades the bitmap at `input` into a new bitmap at `output` (written all or
// nothing, as every output is) when `input` stores its rows exactly as
// filters take them: 24-bit, uncompressed, bottom row first. Returns false,
// having written nothing, for any other file, or where the system offers
// no file mapping; the caller then reads and writes the picture the
// ordinary way. The output states the input's resolution with
// `keepResolution`, else none (0, unknown). Throws ImageError naming the file
// when reading or writing fails, ModuleError when the filter does.
bool FadeStoredBitmap(const FilterBase& filter, const std::string& input, const std::string& output,
                      bool keepResolution);

}  // namespace filter_host

#endif
