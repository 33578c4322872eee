// The common base of every concrete filter: operations 3 and 4 of the table.
#ifndef FILTER_SDK_FILTER_BASE_H
#define FILTER_SDK_FILTER_BASE_H

#include "filter_sdk/filter.h"

// Derives from Filter and owns the object's ID-list text. A concrete filter
// derives from FilterBase and implements GetFilterId and Apply; a host calls
// every operation through a FilterBase pointer.
//
// ID-list text: NUL-terminated 8-bit text made of entries, each the four
// characters of a FilterId (least significant byte first) followed by ';'.
class FilterBase : public Filter {
public:
#if !FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    // Releases the ID-list text, if it was built.
    ~FilterBase() override;
#endif

    // Returns this filter's ID-list text: its four ID characters and ';'
    // ("CNTS;" for the ID 0x53544E43). Built on the first call and kept until
    // the object is destroyed; later calls return the very same pointer. The
    // text belongs to the object: the host must not change or free it.
    // Returns null if memory for the text cannot be obtained; a later call
    // tries again.
    //
    // Thread-safety: the first call on an object must not race with another
    // call of it on the same object; once the text is built, calls from any
    // number of threads only read.
    virtual const char* GetFilterIdList() noexcept;

    // Finds the separator after the first entry of an ID-list text. Returns the
    // address of the first ';' in `text` when another character follows it,
    // and null when `text` is null, holds no ';', or ends right after its first
    // ';' (a list of one entry). Only the first ';' is looked at. Uses no
    // object state; safe from any thread.
    virtual const char* FindNextSeparator(const char* text) const noexcept;

protected:
    FilterBase() = default;
#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    // Releases the ID-list text, if it was built.
    ~FilterBase();
#endif

private:
    // At kFilterIdListOffset: null until the first successful GetFilterIdList,
    // then the text it returned, until the object ends.
    char* filterIdList = nullptr;
};

static_assert(sizeof(FilterBase) == kFilterIdListOffset + sizeof(char*),
              "FilterBase adds the ID-list pointer right after the reserved words");

// What a concrete filter derives from: FilterBase plus the destructor slot
// where the platform needs it written out. The slot must run the most derived
// destructor and release the memory with the allocator and size that created
// the object, which only code that knows the concrete type can do; hence a
// template over it (`class MyFilter final : public ConcreteFilter<MyFilter>`),
// so that a concrete filter writes only GetFilterId and Apply. Create objects
// with plain `new Concrete` (or its nothrow form) inside the module.
template <class Concrete>
class ConcreteFilter : public FilterBase {
#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
public:
    void* ScalarDeletingDestructor(unsigned flags) noexcept final {
        Concrete* self = static_cast<Concrete*>(this);
        if ((flags & kReleaseMemory) != 0) {
            // The module's own operator delete, with the concrete size.
            delete self;
        } else {
            self->~Concrete();
        }
        return self;
    }
#endif

protected:
    ConcreteFilter() = default;
#if FILTER_SDK_EXPLICIT_DELETING_DESTRUCTOR
    ~ConcreteFilter() = default;
#endif
};

// The exported factory. Each call returns a new, independent filter object,
// owned by the caller until it is ended with DestroyFilter, or null when memory
// runs out. A module exports it under the plain name "CreateInstance"; a host finds
// it with dlsym or GetProcAddress and calls it through this type.
extern "C" {
typedef FilterBase* (*CreateInstanceFunction)();
}

#if defined(_WIN32)
#define FILTER_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define FILTER_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif
