/*
 * Fills gaps among descriptors 0 to 2 at the start of a run, and at its end gathers standard
 * output's errors into one message.
 */
#include "standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace filter_host {

bool OpenClosedStandardStreams() {
#if !defined(_WIN32)
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, and the ones below are open by now.
        const int opened = open("/dev/null", stream == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // Another number would not fill the gap, so it is given back.
        if (opened != stream) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
#endif
    return true;
}

std::string CloseStandardOutput() {
    // Read before fclose, after which the stream may not be touched.
    const bool failedEarlier = std::ferror(stdout) != 0;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushError = errno;
    const bool closed = std::fclose(stdout) == 0;
    const int closeError = errno;
    if (flushed && closed && !failedEarlier) {
        return "";
    }
    // The flush error comes first, saved before fclose could overwrite errno. An earlier failed
    // write left no errno, hence the general text.
    const int reason = !flushed ? flushError : !closed ? closeError : 0;
    return reason != 0 ? std::generic_category().message(reason) : std::string("a write failed");
}

}  // namespace filter_host
