// The names a module file exports, read from the file itself (ELF dynamic
// symbols or the PE export directory), without loading it.
#ifndef CHECKER_MODULE_EXPORTS_H
#define CHECKER_MODULE_EXPORTS_H

#include <stdexcept>
#include <string>
#include <vector>

namespace filter_check {

class ExportsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Defined, globally visible symbols of an ELF module, or the named exports of
// a PE DLL (little-endian files of either word size). Throws ExportsError for
// a file it cannot read or parse.
std::vector<std::string> ReadExportedNames(const std::string& path);

}  // namespace filter_check

#endif
