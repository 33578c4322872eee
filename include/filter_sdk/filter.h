// The binary contract between a host application and a filter module.
//
// A filter module is a shared library that exports one function,
// CreateInstance. Each call hands the host a new filter object; the host drives
// it through the five virtual operations below and ends it with DestroyFilter
// (or `delete`, where the platform section below allows it).
//
// Operation table, in this order (the host calls by position; positions are
// numbered from 0, here and in the kit's documents):
//   0. GetFilterId        (Filter)
//   1. Apply              (Filter)
//   2. the destructor     (Filter)
//   3. GetFilterIdList    (FilterBase, filter_base.h)
//   4. FindNextSeparator  (FilterBase, filter_base.h)
//
// How the table looks on each platform. Every entry takes the object pointer
// as its hidden first argument.
//
//   Linux (g++ and clang, the Itanium C++ ABI): the virtual destructor takes
//   two slots, the complete-object destructor and then the deleting
//   destructor, so the table holds six entries: GetFilterId, Apply,
//   ~complete, ~deleting, GetFilterIdList, FindNextSeparator. The platform's
//   ordinary C calling convention, the object pointer first.
//
//   Windows (Microsoft's C++ ABI, which this module speaks whatever compiler
//   built it): the destructor is one slot, the scalar deleting destructor
//   `void* (unsigned flags)`; flag bit 0 set means "release the memory too",
//   clear means "only destroy"; it returns the object's address. Five entries
//   in all: GetFilterId, Apply, scalar deleting destructor, GetFilterIdList,
//   FindNextSeparator. 64-bit: the Windows x64 convention, the object pointer
//   in RCX. 32-bit: every operation is __thiscall, the object pointer in ECX
//   and the other arguments on the stack, popped by the operation. Microsoft's
//   compiler lays this table out from the plain virtual destructor; MinGW-w64
//   (an Itanium compiler) is made to by declaring the slot explicitly
//   (FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR below), and its member functions
//   are __thiscall on 32-bit x86 by default.
//
// CreateInstance itself is a plain C function with no arguments: the default
// C calling convention (cdecl on 32-bit Windows), its name undecorated.
//
// What a host may do: call the five operations through the table, in any
// order, from the object pointer CreateInstance returned; read the two
// reserved words described below. What it may not do: use RTTI on a filter
// object (typeid, dynamic_cast; the type information is the module's private
// business and its layout differs between the ABIs), copy an object, end it
// twice, release its memory with its own allocator, or unload the module
// before its last object has been destroyed.
//
// Object layout after the pointer to the table: two 32-bit words reserved for
// the host (zero after construction, never read or written by a module), then
// the pointer to the object's ID-list text (null until GetFilterIdList first
// succeeds, then the pointer it returned). Inheritance is single: a filter's
// address is the same whether seen as Filter, FilterBase or its concrete class.
// kFilterReservedWordsOffset and kFilterIdListOffset below give the byte
// offsets; ReservedWord1 and ReservedWord2 read the words.
//
// Nothing here throws: every operation is noexcept, and a module reports
// failure only through results (a null object, a null ID-list text).
#ifndef FILTER_SDK_FILTER_H
#define FILTER_SDK_FILTER_H

#include <cstddef>
#include <cstdint>

// 1 where the compiler is not Microsoft's but the platform's C++ hosts are
// built by it: the destructor slot is then declared as an ordinary virtual
// operation with the shape Microsoft's compiler gives it, and the destructors
// themselves are not virtual, so that no Itanium destructor slots appear.
#if defined(_WIN32) && !defined(_MSC_VER)
#define FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR 1
#else
#define FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR 0
#endif

// Names a filter. Its four bytes, least significant first, read as four 8-bit
// characters; 0x53544E43 reads "CNTS".
using FilterId = std::uint32_t;

// The FilterId whose ID-list entry reads `first`, `second`, `third`, `fourth`:
// MakeFilterId('C', 'N', 'T', 'S') == 0x53544E43. The first character is the
// least significant byte, the order the ID-list text spells an ID in.
constexpr FilterId MakeFilterId(char first, char second, char third, char fourth) noexcept {
    return static_cast<FilterId>(static_cast<unsigned char>(first)) |
           static_cast<FilterId>(static_cast<unsigned char>(second)) << 8 |
           static_cast<FilterId>(static_cast<unsigned char>(third)) << 16 |
           static_cast<FilterId>(static_cast<unsigned char>(fourth)) << 24;
}

// The four characters of an ID as its ID-list entry spells them, and a NUL
// after them so that `text` also reads as a C string when no character is
// NUL.
struct FilterIdText {
    char text[5];
};

// The byte of `id` at `position`, 0 (the least significant) to 3, as a
// character.
constexpr char FilterIdCharacter(FilterId id, int position) noexcept {
    return static_cast<char>(static_cast<unsigned char>((id >> (8 * position)) & 0xFFu));
}

// The inverse of MakeFilterId: the characters of `id`, least significant byte
// first, each byte as it is (unprintable ones and NUL included), so that
// FilterIdCharacters(0x53544E43).text reads "CNTS" and
// FilterIdCharacters(MakeFilterId(a, b, c, d)).text holds a, b, c, d.
constexpr FilterIdText FilterIdCharacters(FilterId id) noexcept {
    return {{FilterIdCharacter(id, 0), FilterIdCharacter(id, 1), FilterIdCharacter(id, 2), FilterIdCharacter(id, 3),
             '\0'}};
}

// Bytes from the start of one row of pixels to the start of the next: the
// 3 * width bytes of a row rounded up to a multiple of four, as a 24-bit DIB
// pads its rows, i.e. ((width * 24 + 31) / 32) * 4. Zero for a width of zero
// or less. Module, host and tests all use this one definition.
constexpr std::size_t RowStride(std::int32_t width) noexcept {
    return width <= 0 ? 0 : static_cast<std::size_t>((static_cast<std::uint64_t>(width) * 24 + 31) / 32 * 4);
}

// Bytes of a buffer that Apply reads (src) or writes (dst): every row up to
// the last pixel of the last row, (height - 1) * stride + 3 * width. Each
// buffer must hold at least this many bytes; zero when either side is zero
// or less.
constexpr std::size_t TouchedBytes(std::int32_t width, std::int32_t height) noexcept {
    return width <= 0 || height <= 0
               ? 0
               : static_cast<std::size_t>(height - 1) * RowStride(width) + 3 * static_cast<std::size_t>(width);
}

// The abstract root of every filter object. Hosts never construct one; they
// receive objects from a module's CreateInstance.
class Filter {
public:
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // The filter's ID: the same value on every call for the object's life.
    // Safe from any thread.
    virtual FilterId GetFilterId() const noexcept = 0;

    // Runs the effect, reading `src` and writing `dst`; returns 1 when done,
    // including for the sizes and null buffers below that it leaves alone.
    //
    // Buffer layout (both buffers alike), that of a 24-bit device-independent
    // bitmap: `height` rows of `width` pixels, three bytes a pixel in the
    // order blue, green, red. Row y starts at byte y * RowStride(width); pixel
    // x of a row starts at byte 3 * x. Rows are bottom first: row 0, at the
    // start of the buffer, is the bottom row of the picture, as a bitmap file
    // stores it. (The oval fade is symmetric and treats the channels alike,
    // but a filter that is not, a grayscale say, relies on both facts.)
    //
    // Bytes touched: each buffer holds at least TouchedBytes(width, height)
    // bytes, and Apply reads no byte of `src` and writes no byte of `dst`
    // outside them. Inside them it neither reads nor writes the padding that
    // rounds each row up to the stride: the host may keep data there. It
    // never writes `src` when `src` differs from `dst`.
    //
    // In place: `src` may equal `dst`, and the result is then the same as out
    // of place. Buffers that overlap otherwise give an unspecified image. A
    // width or height of zero or less, or a null `src` or `dst`, writes
    // nothing.
    //
    // `extra` is reserved: hosts pass 0, filters ignore it.
    //
    // Thread-safety: Apply reads and writes no object state. Any number of
    // threads may call it at once, on one object or several, each with its own
    // destination, and each call gives the same bytes for the same input.
    virtual std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src,
                               std::uint8_t* dst, std::int32_t extra) const noexcept = 0;

#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    // Flag bit of ScalarDeletingDestructor: release the object's memory too.
    static constexpr unsigned kReleaseMemory = 1u;

    // Table slot 2 as Microsoft's compiler shapes it: destroys the object and,
    // when `flags` has kReleaseMemory set, releases its memory with the
    // allocator of the module that made it; returns the object's address.
    // Other flag bits (array deletion) never apply to filter objects and are
    // ignored. Hosts call DestroyFilter rather than this.
    virtual void* ScalarDeletingDestructor(unsigned flags) noexcept = 0;
#else
    // Ends the object: releases everything it holds, then its memory, with the
    // allocator of the module that made it. A host ends an object exactly
    // once, after its last call (DestroyFilter does it the same way on every
    // platform).
    virtual ~Filter() = default;
#endif

    // The two words reserved for the host, as the object holds them: zero
    // after construction, and never changed by the module. Not virtual: the
    // host's own compiler reads them at the offsets pinned below.
    std::int32_t ReservedWord1() const noexcept { return reservedWord1; }
    std::int32_t ReservedWord2() const noexcept { return reservedWord2; }

protected:
    Filter() = default;
#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    // Not virtual, so no destructor slots of the compiler's own appear, and
    // not public, so a host cannot `delete` past the module's slot.
    ~Filter() = default;
#endif

    // Reserved for the host: zero after construction, and never read or
    // written by a filter after that.
    std::int32_t reservedWord1 = 0;
    std::int32_t reservedWord2 = 0;
};

// Byte offsets in a filter object: the table pointer at 0, the two reserved
// words, then (in FilterBase) the pointer to the ID-list text. Code that
// reads the object data without the classes (a checker, a host in C) uses
// these.
constexpr std::size_t kFilterReservedWordsOffset = sizeof(void*);
constexpr std::size_t kFilterIdListOffset = kFilterReservedWordsOffset + 2 * sizeof(std::int32_t);

// The layout as far as a compiler can check it (offsetof is not defined for
// classes with virtual functions): the table pointer and the two words, with
// nothing added by the compiler.
static_assert(sizeof(Filter) == kFilterIdListOffset, "Filter is the table pointer and two 32-bit words");
static_assert(alignof(Filter) == alignof(void*), "Filter is aligned as its table pointer");

// Ends a filter object: everything it holds, then its memory, released by the
// module that made it. The one way to end an object that reads the same on
// every platform (`delete filter` does not compile where the destructor slot
// is explicit); a null pointer is ignored. Call it exactly once per object,
// after its last call and before the module is unloaded.
inline void DestroyFilter(Filter* filter) noexcept {
#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    if (filter != nullptr) {
        filter->ScalarDeletingDestructor(Filter::kReleaseMemory);
    }
#else
    delete filter;
#endif
}

#endif
