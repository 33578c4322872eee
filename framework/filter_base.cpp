/*
 * Builds the ID-list text on first request and keeps it in filterIdList, so later calls return the
 * same pointer until the destructor frees it.
 */
#include "filter_sdk/filter_base.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kIdListEntrySize = 6;  // four ID characters, ';', NUL

}  // namespace

FilterBase::~FilterBase() {
    std::free(filterIdList);
    filterIdList = nullptr;
}

const char* FilterBase::GetFilterIdList() noexcept {
    if (filterIdList != nullptr) {
        return filterIdList;
    }
    auto* text = static_cast<char*>(std::malloc(kIdListEntrySize));
    if (text == nullptr) {
        // Nothing is stored on failure, so the next call tries again.
        return nullptr;
    }
    std::memcpy(text, FilterIdCharacters(GetFilterId()).text, 4);
    text[4] = ';';
    text[5] = '\0';
    filterIdList = text;
    return filterIdList;
}

const char* FilterBase::FindNextSeparator(const char* text) const noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    const char* separator = std::strchr(text, ';');
    // A final ';' has no entry after it: "AAAA;" gives null, "AAAA;BBBB;" its first ';'.
    if (separator == nullptr || separator[1] == '\0') {
        return nullptr;
    }
    return separator;
}
