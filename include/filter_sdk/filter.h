// The binary contract between a host application and a filter module.
//
// A filter module is a shared library that exports one function,
// CreateInstance. Each call hands the host a new filter object; the host drives
// it through the five virtual operations below and ends it with `delete`.
//
// Operation table, in this order (the host calls by position):
//   1. GetFilterId        (Filter)
//   2. Apply              (Filter)
//   3. the destructor     (Filter)
//   4. GetFilterIdList    (FilterBase, filter_base.h)
//   5. FindNextSeparator  (FilterBase, filter_base.h)
// With the Itanium C++ ABI (g++ and clang on Linux) the destructor occupies two
// slots, the complete-object destructor and then the deleting destructor, so the
// table holds six entries: GetFilterId, Apply, ~complete, ~deleting,
// GetFilterIdList, FindNextSeparator. Every entry takes the object pointer
// first and uses the platform's ordinary C calling convention.
//
// Object layout after the pointer to the table: two 32-bit words reserved for
// the host (zero after construction, never read or written by a module), then
// the pointer to the object's ID-list text. Inheritance is single: a filter's
// address is the same whether seen as Filter, FilterBase or its concrete class.
//
// Nothing here throws: every operation is noexcept, and a module reports
// failure only through results (a null object, a null ID-list text).
#ifndef FILTER_SDK_FILTER_H
#define FILTER_SDK_FILTER_H

#include <cstdint>

// Names a filter. Its four bytes, least significant first, read as four 8-bit
// characters; 0x53544E43 reads "CNTS".
using FilterId = std::uint32_t;

// The abstract root of every filter object. Hosts never construct one; they
// receive objects from a module's CreateInstance.
class Filter {
public:
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // The filter's ID: the same value on every call for the object's life.
    // Safe from any thread.
    virtual FilterId GetFilterId() const noexcept = 0;

    // Runs the effect, reading `src` and writing `dst`; returns 1 when done.
    //
    // Buffer layout (both buffers alike): `height` rows of `width` pixels,
    // three 8-bit channels a pixel. Row y starts at byte y * stride, where
    // stride = ((width * 24 + 31) / 32) * 4, the 3 * width bytes of a row
    // rounded up to a multiple of four; pixel x of a row starts at byte 3 * x.
    // Row 0 is the row at the start of the buffer: the effect assumes no
    // orientation. The channel order does not matter; all three are treated
    // alike.
    //
    // Bytes touched: each buffer must hold (height - 1) * stride + 3 * width
    // bytes. The padding that rounds a row up to the stride, and everything
    // past the last pixel of the last row, is neither read nor written.
    //
    // `src` and `dst` may be the same buffer (the effect then runs in place);
    // buffers that overlap otherwise give an unspecified image. A width or
    // height of zero or less, or a null `src` or `dst`, writes nothing.
    // `extra` is reserved and ignored.
    //
    // Thread-safety: Apply reads and writes no object state. Any number of
    // threads may call it at once, on one object or several, each with its own
    // destination.
    virtual std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src,
                               std::uint8_t* dst, std::int32_t extra) const noexcept = 0;

    // Ends the object: releases everything it holds, then its memory, with the
    // allocator of the module that made it. A host ends an object only with
    // `delete`, exactly once, after its last call; it never frees the memory
    // in any other way.
    virtual ~Filter() = default;

protected:
    Filter() = default;

    // Reserved for the host: zero after construction, and never read or
    // written by a filter after that.
    std::int32_t reservedWord1 = 0;
    std::int32_t reservedWord2 = 0;
};

#endif
