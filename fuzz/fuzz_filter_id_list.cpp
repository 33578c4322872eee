// FilterBase's text operations on arbitrary bytes: the ID-list text of a filter
// whose ID is any four bytes (NUL and ';' included), and FindNextSeparator on
// that text and on arbitrary NUL-terminated text. Each result is checked
// against the plain rule it follows.
//
// Input: bytes 0 to 3 the filter's ID, least significant first; the rest the
// text to search, given a terminating NUL (it may hold earlier NULs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter_sdk/filter_base.h"
#include "fuzz_target.h"

namespace {

constexpr std::size_t kIdBytes = 4;

class ArbitraryIdFilter final : public FilterBase {
public:
    explicit ArbitraryIdFilter(FilterId id) : filterId(id) {}
    FilterId GetFilterId() const noexcept override { return filterId; }
    std::int32_t Apply(std::int32_t, std::int32_t, const std::uint8_t*, std::uint8_t*,
                       std::int32_t) const noexcept override {
        return 1;
    }

private:
    FilterId filterId;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_filter_id_list: %s\n", what);
    std::abort();
}

// The first ';' before the terminating NUL, when a character other than NUL
// follows it.
const char* ExpectedSeparator(const char* text) {
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at == ';') {
            return at[1] != '\0' ? at : nullptr;
        }
    }
    return nullptr;
}

void CheckIdList(const std::uint8_t* idBytes) {
    FilterId id = 0;
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        id |= static_cast<FilterId>(idBytes[i]) << (8 * i);
    }
    ArbitraryIdFilter filter(id);
    FilterBase& base = filter;
    const char* list = base.GetFilterIdList();
    if (list == nullptr) {
        Fail("GetFilterIdList returned null");
    }
    const char expected[] = {static_cast<char>(idBytes[0]), static_cast<char>(idBytes[1]),
                             static_cast<char>(idBytes[2]), static_cast<char>(idBytes[3]), ';', '\0'};
    if (std::memcmp(list, expected, sizeof expected) != 0) {
        Fail("the ID-list text is not the ID's bytes, ';' and NUL");
    }
    if (base.GetFilterIdList() != list) {
        Fail("a second GetFilterIdList gave another pointer");
    }
    if (base.FindNextSeparator(list) != ExpectedSeparator(list)) {
        Fail("FindNextSeparator on the ID-list text");
    }
}

// The text in a heap block of exactly its bytes and the NUL, so that a read
// past the NUL is caught.
void CheckSeparatorSearch(const std::uint8_t* bytes, std::size_t count) {
    std::unique_ptr<char[]> text(new char[count + 1]);
    std::transform(bytes, bytes + count, text.get(), [](std::uint8_t byte) { return static_cast<char>(byte); });
    text[count] = '\0';
    const ArbitraryIdFilter filter(0);
    const FilterBase& base = filter;
    if (base.FindNextSeparator(text.get()) != ExpectedSeparator(text.get())) {
        Fail("FindNextSeparator on arbitrary text");
    }
    if (base.FindNextSeparator(nullptr) != nullptr) {
        Fail("FindNextSeparator on null");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kIdBytes) {
        return 0;
    }
    CheckIdList(data);
    CheckSeparatorSearch(data + kIdBytes, size - kIdBytes);
    return 0;
}
