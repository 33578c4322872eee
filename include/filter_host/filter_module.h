// Loads a filter module through the platform loader and hands out its filter
// objects as owning handles.
#ifndef FILTER_HOST_FILTER_MODULE_H
#define FILTER_HOST_FILTER_MODULE_H

#include <memory>
#include <stdexcept>
#include <string>

#include "filter_sdk/filter_base.h"

namespace filter_host {

// A module could not be loaded or used; the message names the module's path,
// and, for a module built for another processor or width than the program,
// both machines ("a 32-bit x86 module, and this program is 64-bit x86-64").
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a filter object the way the header prescribes on every platform
// (DestroyFilter), while keeping the module that made it loaded until then.
class FilterDeleter {
public:
    FilterDeleter() = default;
    explicit FilterDeleter(std::shared_ptr<void> module) : library(std::move(module)) {}
    void operator()(FilterBase* filter) const noexcept { DestroyFilter(filter); }

private:
    std::shared_ptr<void> library;
};

using FilterHandle = std::unique_ptr<FilterBase, FilterDeleter>;

// A loaded module. The module stays loaded while this object or any filter
// handle it gave out lives. Not thread-safe to create; CreateFilter may be
// called from several threads at once.
class FilterModule {
public:
    // Loads the module at `path` and finds its CreateInstance. `path` is
    // always a file: a name without a folder is the file of that name in the
    // current folder, never a library the system's search finds. Throws
    // ModuleError when the file is missing, is not a loadable module (or one
    // for another machine), or does not export CreateInstance.
    static FilterModule Open(const std::string& path);

    // A new filter object. Throws ModuleError when CreateInstance returns null.
    FilterHandle CreateFilter() const;

    const std::string& Path() const { return path; }

private:
    FilterModule(std::string path, std::shared_ptr<void> library, CreateInstanceFunction createInstance);

    std::string path;
    std::shared_ptr<void> library;
    CreateInstanceFunction createInstance;
};

}  // namespace filter_host

#endif
