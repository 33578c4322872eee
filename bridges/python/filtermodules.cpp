// The Python module `filtermodules`: filter modules loaded through the kit's
// loader, applied to NumPy arrays of shape (height, width, 3) and type uint8,
// top row first, as Pillow, imageio and OpenCV hold pictures.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "filter_host/filter_module.h"
#include "top_down_picture.h"

namespace py = pybind11;

namespace {

using filter_bridges::ChannelOrder;

// The folder this extension was loaded from.
std::string ExtensionFolder() {
    Dl_info info{};
    static const int anchor = 0;
    // Asks the dynamic linker which loaded file contains the anchor's address; zero means that
    // none was found.
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    // "/opt/kit/filtermodules.so" gives "/opt/kit". A file directly under the root gives an empty
    // string, which still works because callers append "/" and a name.
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// Follows symbolic links and accepts a folder as well as a file; a path that cannot be examined
// for whatever reason counts as absent.
bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// The oval fade beside the extension (a build tree), else where the kit's
// install puts it relative to the extension's own install folder.
std::string DefaultModulePath() {
    const std::string folder = ExtensionFolder();
    const std::string beside = folder + "/" FILTERMODULES_DEFAULT_MODULE_NAME;
    const std::string installed = folder + "/" FILTERMODULES_INSTALLED_MODULE_DIR "/" FILTERMODULES_DEFAULT_MODULE_NAME;
    // The order decides: a module beside the extension hides the installed one.
    for (const std::string& candidate : {beside, installed}) {
        if (Exists(candidate)) {
            return candidate;
        }
    }
    errno = ENOENT;
    // The Python error has to be set before error_already_set is thrown, because that exception
    // picks up the pending error when it is constructed.
    PyErr_Format(PyExc_FileNotFoundError, "no installed %s: looked for %s and %s", FILTERMODULES_DEFAULT_MODULE_NAME,
                 beside.c_str(), installed.c_str());
    throw py::error_already_set();
}

// FileNotFoundError (or PermissionError and the like) naming the path, so
// that a missing file reads as one and not as a loader's message.
void RequireFile(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // Reads errno, so nothing may come between it and the failed stat. Python picks the
        // subclass from the code, such as FileNotFoundError for ENOENT.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// Matches exact upper case only, so "rgb" raises ValueError.
ChannelOrder ParseOrder(const std::string& order) {
    if (order == "RGB") {
        return ChannelOrder::Rgb;
    }
    if (order == "BGR") {
        return ChannelOrder::Bgr;
    }
    throw py::value_error("order must be \"RGB\" or \"BGR\", not \"" + order + "\"");
}

// The picture's height and width, once the array is checked to be what the
// filter can take.
std::pair<std::int32_t, std::int32_t> PictureSize(const py::array& array, const char* name) {
    // Compares the descriptor object itself, and nothing is converted: an array of another type is
    // refused, not copied.
    if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
        throw py::value_error(std::string(name) + " must have dtype uint8, not " +
                              py::str(array.dtype()).cast<std::string>());
    }
    // The number of dimensions is tested first, since asking for the third extent of a flatter
    // array would raise an error of its own.
    if (array.ndim() != 3 || array.shape(2) != 3) {
        throw py::value_error(std::string(name) + " must have shape (height, width, 3), not " +
                              py::str(py::object(array.attr("shape"))).cast<std::string>());
    }
    // Apply derives the row distance from the width alone, which holds only for contiguous arrays.
    // A crop such as a[:, 10:20] of a wider picture is therefore refused.
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(std::string(name) + " must be C-contiguous (numpy.ascontiguousarray makes a copy that is)");
    }
    // NumPy extents can be wider than 32 bits, so they are checked before the casts below. A
    // height or width of 0 passes.
    constexpr py::ssize_t kLargest = std::numeric_limits<std::int32_t>::max();
    if (array.shape(0) > kLargest || array.shape(1) > kLargest) {
        throw py::value_error(std::string(name) + " is larger than a filter takes (2147483647 pixels a side)");
    }
    return {static_cast<std::int32_t>(array.shape(0)), static_cast<std::int32_t>(array.shape(1))};
}

// Owns one filter object and lends it to Python; the checks on arrays happen here, and the
// conversion of rows is left to ApplyTopDown.
class PythonFilter {
public:
    explicit PythonFilter(filter_host::FilterHandle handle) : filter(std::move(handle)) {}

    std::uint32_t FilterId() const { return filter->GetFilterId(); }

    std::string IdList() const {
        const char* text = filter->GetFilterIdList();
        if (text == nullptr) {
            // pybind11 turns this into Python's MemoryError.
            throw std::bad_alloc();
        }
        return text;
    }

    py::array Apply(const py::array& picture, std::optional<py::array> out, const std::string& order) const {
        const ChannelOrder channelOrder = ParseOrder(order);
        const auto [height, width] = PictureSize(picture, "array");
        // Copying a py::array copies a reference, so the caller gets back the very object passed
        // as `out`. A new array is laid out in C order and so passes the same checks.
        py::array target = out ? *out : py::array(py::dtype::of<std::uint8_t>(), picture.request().shape);
        const auto [targetHeight, targetWidth] = PictureSize(target, "out");
        if (targetHeight != height || targetWidth != width) {
            throw py::value_error("out must have the shape of array");
        }
        // Checked before mutable_data, which would otherwise raise a less telling error of its
        // own.
        if (!target.writeable()) {
            throw py::value_error("out is read-only");
        }
        // A width of 640 gives rows 1920 bytes apart. `out` may be the input or overlap it, since
        // ApplyTopDown reads the whole source before it writes.
        const filter_bridges::ConstTopDownPixels source{static_cast<const std::uint8_t*>(picture.data()),
                                                         3 * static_cast<std::size_t>(width)};
        const filter_bridges::TopDownPixels destination{static_cast<std::uint8_t*>(target.mutable_data()),
                                                         3 * static_cast<std::size_t>(width)};
        {
            // The sizes and pointers are taken beforehand because no Python object may be touched
            // without the lock. Leaving the block takes the lock back, also when ApplyTopDown
            // throws, before the result is returned or the error translated.
            py::gil_scoped_release threadsMayRun;
            filter_bridges::ApplyTopDown(*filter, width, height, source, destination, channelOrder);
        }
        return target;
    }

private:
    filter_host::FilterHandle filter;
};

// Wraps an opened module. The binding of create ties no filter to this object, so a filter that
// outlives it depends on its own handle to keep the module loaded.
class PythonModule {
public:
    explicit PythonModule(filter_host::FilterModule opened) : module(std::move(opened)) {}

    PythonFilter Create() const { return PythonFilter(module.CreateFilter()); }
    const std::string& Path() const { return module.Path(); }

private:
    filter_host::FilterModule module;
};

PythonModule Load(const std::optional<std::filesystem::path>& path) {
    const std::string chosen = path ? path->string() : DefaultModulePath();
    // Runs before the module is opened, so that a missing path raises an OSError subclass instead
    // of ModuleError.
    RequireFile(chosen);
    return PythonModule(filter_host::FilterModule::Open(chosen));
}

}  // namespace

PYBIND11_MODULE(filtermodules, m) {
    m.doc() = "Filter modules built with the filter SDK, applied to NumPy pictures.";
    // Makes ModuleError a subclass of RuntimeError in Python and translates the C++ exception into
    // it wherever a bound function throws it.
    py::register_exception<filter_host::ModuleError>(m, "ModuleError", PyExc_RuntimeError);

    // Registered before Module so that the generated signature of create can show the Python name
    // of its result. `order` can be passed by keyword only, while `out` may also be positional.
    py::class_<PythonFilter>(m, "Filter", "A filter object of a loaded module.")
        .def_property_readonly("filter_id", &PythonFilter::FilterId, "The filter's ID, an int.")
        .def_property_readonly("id_list", &PythonFilter::IdList, "The filter's ID-list text, e.g. \"CNTS;\".")
        .def("apply", &PythonFilter::Apply, py::arg("array"), py::arg("out") = py::none(), py::kw_only(),
             py::arg("order") = "RGB",
             "Applies the filter to an (H, W, 3) uint8 C-contiguous array, top row first, red first\n"
             "(order=\"BGR\": blue first). Returns a new array, or writes `out` (of the same shape;\n"
             "it may be `array` itself) and returns it. Other threads run while it works.");

    py::class_<PythonModule>(m, "Module", "A loaded filter module; it stays loaded while any of its filters lives.")
        .def("create", &PythonModule::Create, "A new filter object.")
        .def_property_readonly("path", &PythonModule::Path);

    // None arrives as an empty optional, which makes Load search for the default module.
    m.def("load", &Load, py::arg("path") = py::none(),
          "Loads the filter module at `path` (None: the installed oval fade). Raises FileNotFoundError\n"
          "for a missing file, ModuleError for a file that is not a filter module.");
}
