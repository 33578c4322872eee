// Where filter-host finds the oval-fade module when no --module is given.
#ifndef HOST_MODULE_LOCATION_H
#define HOST_MODULE_LOCATION_H

#include <string>
#include <vector>

namespace filter_host {

// The first candidate that exists. Throws ModuleError listing the candidates
// when none does.
std::string FindDefaultModule(const std::string& argumentZero);

}  // namespace filter_host

#endif
