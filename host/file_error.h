// A file that could not be written, as the file layer reports it: the
// message names the file and the reason. Those who write pictures turn it
// into their own error.
#ifndef HOST_FILE_ERROR_H
#define HOST_FILE_ERROR_H

#include <stdexcept>
#include <string>

namespace filter_host {

class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace filter_host

#endif
