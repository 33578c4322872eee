/*
 * Lets C callers load a filter module, make filters from it and run them over top-down pictures,
 * by wrapping the C++ objects in heap-allocated handles. A caller may first look up the module's
 * path, then opens it, creates a filter, applies it and destroys it; each handle is released by
 * its own delete function. Functions that can fail catch std::exception at the boundary, since no
 * exception may unwind into C, and turn it into null or 0. Opening and creating also copy the
 * reason into the caller's buffer.
 */
#include "filter_bridge.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "filter_host/filter_module.h"
#include "top_down_picture.h"

// C callers see only the name of this type; deleting it runs the destructor of the FilterModule it
// holds.
struct FilterBridgeModule {
    filter_host::FilterModule module;
};

struct FilterBridgeFilter {
    filter_host::FilterHandle filter;
};

namespace {

// strncpy leaves a message that is too long unterminated, so the last byte is set by hand: with 8
// bytes, "no module named" becomes "no modu" and a NUL. A null or empty buffer is skipped.
void WriteError(char* error, std::size_t errorSize, const char* message) {
    if (error != nullptr && errorSize > 0) {
        std::strncpy(error, message, errorSize - 1);
        error[errorSize - 1] = '\0';
    }
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Counts the NUL, so 10 characters need 11 bytes. When the text does not fit, `path` is left
// untouched.
bool CopyOut(const std::string& text, char* path, std::size_t pathSize) {
    if (text.size() + 1 > pathSize) {
        return false;
    }
    std::memcpy(path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

extern "C" FilterBridgeModule* FilterBridgeOpen(const char* path, char* error, std::size_t errorSize) {
    try {
        if (path == nullptr) {
            WriteError(error, errorSize, "no module named");
            return nullptr;
        }
        // Tested before loading, so that a missing file is reported with its path and the system's
        // reason.
        if (!Exists(path)) {
            WriteError(error, errorSize, (std::string("no module '") + path + "': " + std::strerror(errno)).c_str());
            return nullptr;
        }
        return new FilterBridgeModule{filter_host::FilterModule::Open(path)};
    } catch (const std::exception& failure) {
        WriteError(error, errorSize, failure.what());
        return nullptr;
    }
}

extern "C" void FilterBridgeClose(FilterBridgeModule* module) {
    delete module;
}

extern "C" FilterBridgeFilter* FilterBridgeCreate(const FilterBridgeModule* module, char* error,
                                                  std::size_t errorSize) {
    if (module == nullptr) {
        WriteError(error, errorSize, "no module loaded");
        return nullptr;
    }
    try {
        return new FilterBridgeFilter{module->module.CreateFilter()};
    } catch (const std::exception& failure) {
        WriteError(error, errorSize, failure.what());
        return nullptr;
    }
}

extern "C" void FilterBridgeDestroy(FilterBridgeFilter* filter) {
    delete filter;
}

// `filter` must not be null; it is dereferenced without a test.
extern "C" std::uint32_t FilterBridgeFilterId(const FilterBridgeFilter* filter) {
    return filter->filter->GetFilterId();
}

extern "C" void FilterBridgeIdCharacters(std::uint32_t id, char characters[5]) {
    std::memcpy(characters, FilterIdCharacters(id).text, sizeof FilterIdText::text);
}

extern "C" const char* FilterBridgeIdList(FilterBridgeFilter* filter) {
    return filter->filter->GetFilterIdList();
}

extern "C" int FilterBridgeApplyTopDown(const FilterBridgeFilter* filter, std::int32_t width, std::int32_t height,
                                        const std::uint8_t* source, std::size_t sourceStride, std::uint8_t* target,
                                        std::size_t targetStride, std::size_t pixelBytes, std::size_t red,
                                        std::size_t green, std::size_t blue) {
    using namespace filter_bridges;
    try {
        const ConstTopDownPixels from{source, sourceStride};
        const TopDownPixels to{target, targetStride};
        // Packed 3-byte pixels with green in the middle are plain RGB or BGR (red 2, blue 0 gives
        // Bgr), and that overload can use the target itself as working buffer. Other layouts are
        // gathered into a separate buffer and scattered back.
        if (pixelBytes == 3 && green == 1 && ((red == 0 && blue == 2) || (red == 2 && blue == 0))) {
            ApplyTopDown(*filter->filter, width, height, from, to, red == 0 ? ChannelOrder::Rgb : ChannelOrder::Bgr);
        } else {
            ApplyTopDown(*filter->filter, width, height, from, to, PixelLayout{pixelBytes, red, green, blue});
        }
        // Also reached when the width or height is zero or negative, with the target untouched.
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" int FilterBridgeFindBesideOrInstalled(const void* anchor, const char* installedFolder, const char* name,
                                                 char* path, std::size_t pathSize) {
    try {
        Dl_info info{};
        if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) {
            return 0;
        }
        const std::string file = info.dli_fname;
        const std::size_t slash = file.rfind('/');
        // "/opt/kit/plugin.so" gives "/opt/kit"; a name without a slash means the current folder.
        const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
        for (const std::string& candidate :
             {folder + "/" + name, folder + "/" + installedFolder + "/" + name}) {
            // realpath returns null for a path that does not exist, so it serves as the existence
            // test too. Its result comes from malloc and is freed once copied.
            char* resolved = realpath(candidate.c_str(), nullptr);
            if (resolved != nullptr) {
                const std::string found = resolved;
                std::free(resolved);
                // The first candidate found decides: if its path does not fit, the installed
                // folder is not tried.
                return CopyOut(found, path, pathSize) ? 1 : 0;
            }
        }
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}
