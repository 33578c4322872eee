// Compiled under each C++ standard a host may use: the public headers must
// stand on their own and build cleanly.
#include "filter_sdk/filter_base.h"
#include "filter_sdk/filter.h"

static_assert(sizeof(FilterId) == 4, "a FilterId is 32 bits");
// The helpers are constant expressions in every standard a host may use.
static_assert(MakeFilterId('C', 'N', 'T', 'S') == 0x53544E43u, "the first character is the low byte");
static_assert(MakeFilterId('\xFF', '\x80', 0, 1) == 0x010080FFu, "characters above 0x7F are not sign-extended");
static_assert(FilterIdCharacters(0x53544E43u).text[0] == 'C' && FilterIdCharacters(0x53544E43u).text[1] == 'N' &&
                  FilterIdCharacters(0x53544E43u).text[2] == 'T' && FilterIdCharacters(0x53544E43u).text[3] == 'S',
              "the low byte is the first character");
static_assert(FilterIdCharacters(0x010080FFu).text[0] == '\xFF' && FilterIdCharacters(0x010080FFu).text[1] == '\x80' &&
                  FilterIdCharacters(0x010080FFu).text[2] == '\0' && FilterIdCharacters(0x010080FFu).text[3] == '\x01',
              "every byte comes out as it is");
static_assert(FilterIdCharacters(0xFFFFFFFFu).text[4] == '\0', "the characters end with a NUL");
static_assert(RowStride(1) == 4 && RowStride(4) == 12 && RowStride(5) == 16, "rows padded to four bytes");
static_assert(RowStride(0) == 0 && RowStride(-3) == 0, "no row, no bytes");
static_assert(TouchedBytes(5, 3) == 2 * 16 + 15, "the last row ends at its last pixel");
static_assert(TouchedBytes(0, 3) == 0 && TouchedBytes(3, -1) == 0, "nothing touched");

// A host reads the reserved words through the non-virtual accessors.
int HeaderCompileCheckReserved(const Filter* filter) {
    return filter->ReservedWord1() + filter->ReservedWord2();
}

int HeaderCompileCheck(FilterBase* filter) {
    const char* list = filter->GetFilterIdList();
    return filter->FindNextSeparator(list) == nullptr ? static_cast<int>(filter->GetFilterId()) : 0;
}

// The one way to end an object that a host writes the same on every platform.
void HeaderCompileCheckEnd(FilterBase* filter) {
    DestroyFilter(filter);
}
