// Compiled under each C++ standard a host may use: the public headers must
// stand on their own and build cleanly.
#include "filter_sdk/filter_base.h"
#include "filter_sdk/filter.h"

static_assert(sizeof(FilterId) == 4, "a FilterId is 32 bits");

int HeaderCompileCheck(FilterBase* filter) {
    const char* list = filter->GetFilterIdList();
    return filter->FindNextSeparator(list) == nullptr ? static_cast<int>(filter->GetFilterId()) : 0;
}

// The one way to end an object that a host writes the same on every platform.
void HeaderCompileCheckEnd(FilterBase* filter) {
    DestroyFilter(filter);
}
