// The module's one export. Loading the module runs none of its code: there are
// no static objects, and this factory is the only way in.
#include <new>

#include "oval_fade_filter.h"

FILTER_MODULE_EXPORT FilterBase* CreateInstance() {
    return new (std::nothrow) OvalFadeFilter();
}
