#include "filter_host/filter_module.h"

#include <cstring>
#include <utility>

#include "module_machine.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace filter_host {
namespace {

constexpr const char* kFactoryName = "CreateInstance";


#if defined(_WIN32)

std::wstring Widen(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string LastErrorText() {
    return "error " + std::to_string(GetLastError());
}

// The loader searches its library path for a name without a folder, and
// takes a module of that name already loaded even for ".\\NAME": a name
// alone is made the full path of the file in the current folder instead.
std::wstring AsFilePath(const std::string& path) {
    const std::wstring wide = Widen(path);
    if (wide.find_first_of(L"/\\:") != std::wstring::npos) {
        return wide;
    }
    std::wstring folder(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    folder.resize(length < folder.size() ? length : 0);
    return folder + L"\\" + wide;
}

std::shared_ptr<void> LoadLibraryOrThrow(const std::string& path) {
    HMODULE module = LoadLibraryW(AsFilePath(path).c_str());
    if (module == nullptr) {
        const std::string reason = LastErrorText();  // before reading the file sets another
        throw ModuleError("cannot load module '" + path + "'" + MachineMismatchText(path) + ": " + reason);
    }
    return std::shared_ptr<void>(module, [](void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); });
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

// dlopen searches the library path for a name without a slash, and would
// load whatever library of that name the system has: a name alone is made a
// file in the current folder instead.
std::string AsFilePath(const std::string& path) {
    return path.find('/') != std::string::npos ? path : "./" + path;
}

std::shared_ptr<void> LoadLibraryOrThrow(const std::string& path) {
    const std::string file = AsFilePath(path);
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        throw ModuleError("cannot load module '" + file + "'" + MachineMismatchText(file) + ": " +
                          (reason != nullptr ? reason : "unknown error"));
    }
    return std::shared_ptr<void>(module, [](void* handle) { dlclose(handle); });
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

#endif

}  // namespace

FilterModule::FilterModule(std::string modulePath, std::shared_ptr<void> loadedLibrary,
                           CreateInstanceFunction factory)
    : path(std::move(modulePath)), library(std::move(loadedLibrary)), createInstance(factory) {}

FilterModule FilterModule::Open(const std::string& path) {
    std::shared_ptr<void> library = LoadLibraryOrThrow(path);
    void* factory = FindSymbol(library.get(), kFactoryName);
    if (factory == nullptr) {
        throw ModuleError("'" + path + "' is not a filter module: it does not export " + kFactoryName);
    }
    // Object and function pointers share one representation on every
    // platform the loader supports; this is how dlsym results are used.
    CreateInstanceFunction createInstance;
    static_assert(sizeof createInstance == sizeof factory);
    std::memcpy(&createInstance, &factory, sizeof factory);
    return FilterModule(path, std::move(library), createInstance);
}

FilterHandle FilterModule::CreateFilter() const {
    FilterBase* filter = createInstance();
    if (filter == nullptr) {
        throw ModuleError("module '" + path + "' could not create a filter: " + kFactoryName + " returned null");
    }
    return FilterHandle(filter, FilterDeleter(library));
}

}  // namespace filter_host
