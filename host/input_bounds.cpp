/*
 * Finds an input's format by its first bytes and passes them to that format's header reader, which
 * bounds how much to read.
 */
#include "input_bounds.h"

namespace filter_host {

InputHeader ReadInputHeader(const std::uint8_t* bytes, std::size_t size, bool ended, const ReadLimits& limits) {
    if (size == 0 && ended) {
        throw ImageError("the file is empty");
    }
    const ImageFormatRow* row = DetectFormatRow(bytes, size);
    if (row == nullptr) {
        // Eight bytes tell every signature apart.
        if (ended || size >= 8) {
            throw ImageError("not a " + FormatNames() + " file");
        }
        // Too short to tell yet: not complete, so the caller reads on.
        return {false, kInputRoomBesidesPixels};
    }
    return row->readHeader(bytes, size, ended, limits);
}

}  // namespace filter_host
