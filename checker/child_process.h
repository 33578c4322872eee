// Runs one check in a child process of its own, bounded in time and memory,
// so that a check that crashes, hangs, floods its output, spawns processes or
// signals its neighbours ends that check, not the checker.
//
// The check's answer travels on a channel of its own, apart from the
// standard output and error the module shares, which the checker reads and
// keeps only the beginning of. On Linux the checker starts a supervising
// process in a session of its own, which forks the worker that loads the
// module into yet another group: the module's parent is the supervisor, a
// signal to its own group or to its parent reaches neither the checker nor a
// later check, it cannot join the checker's group, and it ends when the
// checker does. On Windows the child runs in a job object that the checker
// ends with the check.
#ifndef CHECKER_CHILD_PROCESS_H
#define CHECKER_CHILD_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace filter_check {

struct ChildLimits {
    double timeoutSeconds = 20.0;
    std::uint64_t memoryBytes = 4ull << 30;
};

struct ChildResult {
    enum class Ending { Exited, Crashed, TimedOut, OutOfMemory, ParentEnded, CouldNotStart };
    Ending ending = Ending::CouldNotStart;
    // The worker's exit status (Exited), or what ended it: a signal name on
    // POSIX, an exception code on Windows (Crashed, ParentEnded), or why it
    // did not start.
    int exitStatus = 0;
    std::string endedBy;
    std::string answer;  // what the worker sent on its own channel
    // The first bytes of the standard output and error of the check's
    // processes, and how many bytes they wrote in all.
    std::string outputStart;
    std::uint64_t outputBytes = 0;
    bool processesLeft = false;  // processes of the check outlived the worker
};

// How much of a check's standard output and error the checker keeps.
constexpr std::size_t kKeptOutputBytes = 4096;

// Starts `program` with the hidden arguments that name the answer channel,
// then `arguments` (without the program name), and waits within `limits`.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildLimits& limits);

// The child's side, given the channel named by its hidden argument: runs
// `check` (on Linux in a forked worker under the limits), sends the answer it
// returns on the channel, and ends the process.
[[noreturn]] void AnswerInChild(const std::string& channel, const ChildLimits& limits,
                                const std::function<std::string()>& check);

// The hidden argument that carries the channel.
constexpr const char* kChannelArgument = "--answer-channel";

}  // namespace filter_check

#endif
