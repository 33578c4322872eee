// Runs a program as a child process with a time bound and collects what it
// printed, so that a check that crashes or hangs ends the child, not the
// checker.
#ifndef CHECKER_CHILD_PROCESS_H
#define CHECKER_CHILD_PROCESS_H

#include <string>
#include <vector>

namespace filter_check {

struct ChildResult {
    enum class Ending { Exited, Crashed, TimedOut, CouldNotStart };
    Ending ending = Ending::CouldNotStart;
    // The exit status (Exited), or what ended the child: a signal name on
    // POSIX, an exception code on Windows (Crashed), or why it did not start.
    int exitStatus = 0;
    std::string endedBy;
    std::string output;  // the child's standard output
};

// The path of the running executable, to start it again as a child.
std::string CurrentExecutable();

// Runs `program` with `arguments` (without the program name), waits at most
// `timeoutSeconds` and kills it after that. The child's standard error is the
// checker's own.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     double timeoutSeconds);

}  // namespace filter_check

#endif
