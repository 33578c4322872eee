// Where filter-host finds the oval-fade module when no --module is given.
#ifndef HOST_MODULE_LOCATION_H
#define HOST_MODULE_LOCATION_H

#include <string>

namespace filter_host {

// The first of the places the module may be that exists, most likely
// first: beside the running program (the build tree, and an installed
// Windows kit), then the folder the kit installs modules in,
// FILTER_HOST_INSTALLED_MODULE_DIR relative to the program's folder
// (../lib/<multiarch>/oval-fade on Debian). `argumentZero` is used only
// where the platform cannot name the program. Throws ModuleError listing
// the places when none holds the module.
std::string FindDefaultModule(const std::string& argumentZero);

}  // namespace filter_host

#endif
