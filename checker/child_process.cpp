/*
 * Runs one check in a process of its own, so that a crash, a hang or runaway memory ends there and
 * comes back as a ChildResult. RunChild starts the program with the write end of an answer pipe
 * named on its command line, drains that pipe and the output pipe until the process ends or the
 * deadline passes, then kills what is left. AnswerInChild is the other end: it runs the check,
 * writes "key, tab, value" lines to the channel and never returns. On Windows a job object bounds
 * memory and gathers the processes; elsewhere a supervisor process sits between checker and
 * worker, and reports how the worker ended.
 */
#include "child_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; it passes the checker's environment on to the
// child.
extern char** environ;
#endif

#include "native_text.h"

namespace filter_check {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through a floating-point duration so that fractions of a second survive: 1.5 becomes 1500
// ms in the clock's own ticks. The clock is steady, so setting the system time does not move a
// deadline.
Clock::time_point DeadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The answer channel carries a few short lines; more is not an answer.
constexpr std::size_t kAnswerBytes = 64 * 1024;

// Keeps the first bytes of a stream and counts the rest, so that a module
// that writes without end costs the checker nothing but the reading.
void KeepStart(std::string& kept, std::uint64_t& total, const char* bytes, std::size_t count, std::size_t limit) {
    // The total counts every byte, kept or not. With a limit of 10 and 8 bytes already kept, a
    // chunk of 5 raises the total by 5 and appends 2.
    total += count;
    if (kept.size() < limit) {
        kept.append(bytes, std::min(count, limit - kept.size()));
    }
}

// The value after "key\t" on the first line that starts so ("" if none).
std::string LineValue(const std::string& lines, const std::string& key) {
    // The tab is part of what is matched, so a key never matches a longer key that starts with it.
    const std::string start = key + "\t";
    for (std::size_t at = 0; at < lines.size();) {
        // A last line without a newline ends at the end of the text; the step past it then ends
        // the loop.
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        if (lines.compare(at, start.size(), start) == 0) {
            // Only the first tab splits the line, so a value may hold tabs: "ended\tsignal\t11"
            // gives "signal\t11" for the key "ended".
            return lines.substr(at + start.size(), end - at - start.size());
        }
        at = end + 1;
    }
    return "";
}

#if defined(_WIN32)

// Quotes one argument the way the C runtime's command-line parser splits it
// again: backslashes are literal unless they precede a quote.
std::wstring QuoteArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known. Before a quote they are
        // doubled and one more escapes the quote, so one backslash and a quote become three
        // backslashes and a quote; before other characters they stay as they were.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// Codes without a name here are given in hexadecimal, padded to eight digits.
std::string ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "an access violation";
        case EXCEPTION_STACK_OVERFLOW: return "a stack overflow";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "an illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "a division by zero";
        default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

void DrainPipe(HANDLE pipe, std::string& kept, std::uint64_t& total, std::size_t limit) {
    char chunk[65536];
    DWORD available = 0;
    // ReadFile on an empty pipe would block while a writer is still open, so the loop asks first
    // how much is waiting and reads no more than that. It ends when the pipe is empty or broken.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0) {
            return;
        }
        KeepStart(kept, total, chunk, got, limit);
    }
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

bool MakeInheritedPipe(Pipe& pipe) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) {
        return false;
    }
    // Both ends are created inheritable; the read end is taken back so that only the write end
    // reaches the child.
    SetHandleInformation(pipe.read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// A job whose processes end when the checker closes it (or dies), within the
// memory bound.
HANDLE MakeJob(std::uint64_t memoryBytes) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_JOB_MEMORY |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    // SIZE_T is 32 bits wide in a 32-bit build, where a larger bound would wrap to a small one; it
    // is capped at the largest value instead.
    limits.JobMemoryLimit = static_cast<SIZE_T>(std::min<std::uint64_t>(memoryBytes, static_cast<SIZE_T>(-1)));
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

// A failed query counts as no processes.
bool JobHasProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                     nullptr) &&
           accounting.ActiveProcesses > 0;
}

// The bound is watched as well as set, since not every system enforces a
// job's memory limit.
bool PastMemoryBound(HANDLE process, std::uint64_t memoryBytes) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        return false;
    }
    // Takes the larger of committed private memory and resident memory, so growth in either one
    // trips the bound. Using exactly the bound is still within it.
    return std::max<std::uint64_t>(counters.PrivateUsage, counters.WorkingSetSize) > memoryBytes;
}

// Reads the job's recorded peak, which is still there after the processes have ended, but only
// while the job handle is open. The cap must match the one in MakeJob.
bool JobReachedMemoryLimit(HANDLE job, std::uint64_t memoryBytes) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    return QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr) &&
           limits.PeakJobMemoryUsed >= std::min<std::uint64_t>(memoryBytes, static_cast<SIZE_T>(-1));
}

#else

// Tells whether a key is present whatever its value is, which LineValue cannot, since it returns
// an empty string both for a missing key and for an empty value. A key counts only at the start of
// the text or right after a newline.
bool HasLine(const std::string& lines, const std::string& key) {
    return lines.compare(0, key.size() + 1, key + "\t") == 0 || lines.find("\n" + key + "\t") != std::string::npos;
}

// For signal 11 on Linux this gives "signal 11 (Segmentation fault)", or the number alone if the
// system has no text for it.
std::string SignalName(int signal) {
    const char* name = strsignal(signal);
    return std::string("signal ") + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

// The descriptor must be non-blocking, as RunChild sets it: an empty pipe then makes read fail and
// ends the loop, where a blocking one would hold the checker past its deadline.
void DrainDescriptor(int fd, std::string& kept, std::uint64_t& total, std::size_t limit) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return;
        }
        KeepStart(kept, total, chunk, static_cast<std::size_t>(got), limit);
    }
}

void WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = write(fd, text.data() + written, text.size() - written);
        // A write may be interrupted or take only part of the line. An interrupted one is tried
        // again from the same place; after another error the rest of the line is dropped.
        if (wrote <= 0 && errno != EINTR) {
            return;
        }
        written += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
}

void KillGroup(pid_t leader) {
    // A negative pid addresses the whole group. Zero must not get through, since kill would take
    // it as the caller's own group; a failed fork or a missing pid line can lead to such values.
    if (leader > 0) {
        kill(-leader, SIGKILL);
    }
}

// Resident bytes of a process, 0 once it is gone.
std::uint64_t ResidentBytes(pid_t process) {
    const std::string path = "/proc/" + std::to_string(process) + "/statm";
    FILE* statm = std::fopen(path.c_str(), "r");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // The first two fields of statm are total and resident size, in pages: 1000 resident pages of
    // 4096 bytes give 4096000.
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Children of the supervisor besides the worker: processes of the module
// that left its group and were handed to the supervisor when their parent
// ended. Ends them and says whether there were any.
bool EndAdoptedChildren() {
    bool found = false;
    // Killing a process hands its own children to the supervisor, where they show up in the next
    // reading of the list, so rounds go on until a list is empty. The cap of 64 rounds with 2 ms
    // pauses keeps this to little more than 128 ms of waiting.
    for (int round = 0; round < 64; ++round) {
        const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
        FILE* list = std::fopen(path.c_str(), "r");
        if (list == nullptr) {
            return found;
        }
        bool any = false;
        long child = 0;
        while (std::fscanf(list, "%ld", &child) == 1) {
            any = true;
            // The child may lead a group of its own, which this ends; if it leads none, the call
            // fails and the next line still ends the child itself.
            kill(-static_cast<pid_t>(child), SIGKILL);
            kill(static_cast<pid_t>(child), SIGKILL);
        }
        std::fclose(list);
        // Ended children stay in the list until they are reaped, and would make the next round
        // count them again.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) {
            return found;
        }
        found = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return found;
}

// The supervisor's watch over the worker: its ending, and whether it went
// past the memory bound (then it is ended at once).
std::string SuperviseWorker(pid_t worker, std::uint64_t memoryBytes) {
    for (;;) {
        int status = 0;
        // The wait does not block, because memory has to be sampled between the polls, about every
        // 2 ms.
        const pid_t ended = waitpid(worker, &status, WNOHANG);
        if (ended == worker) {
            if (WIFSIGNALED(status)) {
                return "signal\t" + std::to_string(WTERMSIG(status));
            }
            return "exited\t" + std::to_string(WEXITSTATUS(status));
        }
        // No status can be had for the worker any more, which is reported as exit status -1.
        if (ended < 0 && errno != EINTR) {
            return "exited\t-1";
        }
        const std::uint64_t resident = ResidentBytes(worker);
        if (resident > memoryBytes) {
            KillGroup(worker);
            // Reaps the worker, so that later looks at its group do not find it there as a zombie.
            waitpid(worker, nullptr, 0);
            return "memory\t" + std::to_string(resident);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ChildResult ResultFromAnswer(const std::string& lines, int supervisorStatus) {
    ChildResult result;
    result.answer = LineValue(lines, "answer");
    result.processesLeft = HasLine(lines, "left");
    const std::string ending = LineValue(lines, "ended");
    // The supervisor exits with 0 only after its "ended" line is out. Without both, nothing is
    // known about how the worker ended, and the supervisor's own end is reported instead.
    const bool supervisorDone = WIFEXITED(supervisorStatus) && WEXITSTATUS(supervisorStatus) == 0 && !ending.empty();
    if (!supervisorDone) {
        result.ending = ChildResult::Ending::ParentEnded;
        result.endedBy = WIFSIGNALED(supervisorStatus) ? SignalName(WTERMSIG(supervisorStatus))
                                                       : "status " + std::to_string(WEXITSTATUS(supervisorStatus));
        return result;
    }
    const std::size_t tab = ending.find('\t');
    const std::string kind = ending.substr(0, tab);
    // The number follows the tab; with no tab the pointer goes to the end of the string and strtol
    // gives 0. For "memory\t536870912" the kind is "memory" and the text below becomes "512 MiB
    // resident".
    const long value = std::strtol(ending.c_str() + (tab == std::string::npos ? ending.size() : tab + 1), nullptr, 10);
    if (kind == "signal") {
        result.ending = ChildResult::Ending::Crashed;
        result.endedBy = SignalName(static_cast<int>(value));
    } else if (kind == "memory") {
        result.ending = ChildResult::Ending::OutOfMemory;
        result.endedBy = std::to_string(value / (1024 * 1024)) + " MiB resident";
    } else {
        result.ending = ChildResult::Ending::Exited;
        result.exitStatus = static_cast<int>(value);
    }
    return result;
}

#endif

}  // namespace

#if defined(_WIN32)

// Failures before the child runs return early with endedBy set and the ending at its default; each
// early return closes the handles opened so far.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildLimits& limits) {
    ChildResult result;
    Pipe output;
    Pipe answer;
    if (!MakeInheritedPipe(output)) {
        result.endedBy = "no pipe";
        return result;
    }
    if (!MakeInheritedPipe(answer)) {
        CloseHandle(output.read);
        CloseHandle(output.write);
        result.endedBy = "no pipe";
        return result;
    }
    // An inherited handle has the same value in the child, so it can be passed as a decimal
    // number, which AnswerInChild turns back into a handle.
    const auto channel = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(answer.write));
    std::wstring commandLine =
        QuoteArgument(filter_host::WidenUtf8(program)) + L" " + filter_host::WidenUtf8(kChannelArgument) + L" " +
        std::to_wstring(channel);
    for (const std::string& argument : arguments) {
        commandLine += L" " + QuoteArgument(filter_host::WidenUtf8(argument));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output.write;
    startup.hStdError = output.write;
    PROCESS_INFORMATION process{};
    HANDLE job = MakeJob(limits.memoryBytes);
    // A busy system (Wine's server under load) at times fails a start
    // with an internal error; the check has not begun, so it is tried again.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 4 && !started; ++attempt) {
        if (attempt > 0) {
            Sleep(50);
        }
        // The process starts suspended so that it joins the job before it runs any code; a child
        // it started earlier would be outside the job. Handles are inherited, which brings it both
        // write ends. The command line is passed as a writable buffer because CreateProcessW may
        // change it.
        started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &process);
    }
    // The checker's own copies of the write ends are of no use once the child has them, and are
    // closed whether or not the start worked.
    CloseHandle(output.write);
    CloseHandle(answer.write);
    if (!started) {
        CloseHandle(output.read);
        CloseHandle(answer.read);
        if (job != nullptr) {
            CloseHandle(job);
        }
        result.endedBy = "CreateProcess failed, error " + std::to_string(GetLastError());
        return result;
    }
    if (job != nullptr) {
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);

    std::uint64_t answerBytes = 0;
    const Clock::time_point deadline = DeadlineAfter(limits.timeoutSeconds);
    bool timedOut = false;
    bool pastMemoryBound = false;
    // Waits in steps of 5 ms and empties both pipes in between. A child that filled a pipe would
    // otherwise block in its write and look like one that hangs.
    while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
        DrainPipe(output.read, result.outputStart, result.outputBytes, kKeptOutputBytes);
        DrainPipe(answer.read, result.answer, answerBytes, kAnswerBytes);
        if (PastMemoryBound(process.hProcess, limits.memoryBytes)) {
            pastMemoryBound = true;
            TerminateProcess(process.hProcess, 1);
            // Termination is asynchronous; the wait makes sure the process is gone before the last
            // drain and the exit code.
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    // Picks up what was written between the last pass of the loop and the end of the process.
    DrainPipe(output.read, result.outputStart, result.outputBytes, kKeptOutputBytes);
    DrainPipe(answer.read, result.answer, answerBytes, kAnswerBytes);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (job != nullptr) {
        // The main process has ended, so any still active in the job are ones it started. This has
        // to be asked before the job is terminated, which would leave none to count.
        result.processesLeft = JobHasProcesses(job);
        const bool outOfMemory = pastMemoryBound || JobReachedMemoryLimit(job, limits.memoryBytes);
        TerminateJobObject(job, 1);
        CloseHandle(job);
        // A timeout takes precedence over memory, here and in the choice of the ending below.
        if (outOfMemory && !timedOut) {
            result.ending = ChildResult::Ending::OutOfMemory;
        }
    } else if (pastMemoryBound) {
        result.ending = ChildResult::Ending::OutOfMemory;
    }
    CloseHandle(output.read);
    CloseHandle(answer.read);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Until here the field holds the raw lines of the channel; now it keeps only the value of the
    // answer line, empty if none was written.
    result.answer = LineValue(result.answer, "answer");
    if (timedOut) {
        result.ending = ChildResult::Ending::TimedOut;
    } else if (result.ending == ChildResult::Ending::OutOfMemory) {
        result.endedBy = pastMemoryBound ? "ended past its bound" : "the job's memory limit";
    } else if ((code & 0xC0000000u) == 0xC0000000u) {
        // Exit statuses with the top bits set are exception codes.
        result.ending = ChildResult::Ending::Crashed;
        result.endedBy = ExceptionName(code);
    } else {
        result.ending = ChildResult::Ending::Exited;
        result.exitStatus = static_cast<int>(code);
    }
    return result;
}

void AnswerInChild(const std::string& channel, const ChildLimits&, const std::function<std::string()>& check) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(channel.c_str(), nullptr, 10)));
    // Processes the module starts do not get the channel.
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    // The check runs while this line is built, so if it crashes or ends the process, nothing is
    // written and the answer stays empty.
    const std::string line = "answer\t" + check() + "\n";
    // What the module printed reaches the checker's excerpt.
    std::fflush(nullptr);
    DWORD written = 0;
    WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // Ends the process at once, without exit handlers or library detach code, so the module cannot
    // run more code after its answer. Buffered output would be lost here, hence the flush before
    // it.
    TerminateProcess(GetCurrentProcess(), 0);
    std::_Exit(0);
}

#else

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildLimits& limits) {
    ChildResult result;
    int output[2];
    int answer[2];
    if (pipe(output) != 0) {
        result.endedBy = "no pipe";
        return result;
    }
    if (pipe(answer) != 0) {
        close(output[0]);
        close(output[1]);
        result.endedBy = "no pipe";
        return result;
    }
    // Read ends are closed in the spawned program and never block the drain loops. The write end
    // of the answer pipe has no close-on-exec flag, so its descriptor number stays valid in the
    // child.
    for (int readEnd : {output[0], answer[0]}) {
        fcntl(readEnd, F_SETFD, FD_CLOEXEC);
        fcntl(readEnd, F_SETFL, O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    // Standard output and error now refer to the pipe, so the original descriptor is closed; this
    // has to come after both duplications.
    posix_spawn_file_actions_addclose(&actions, output[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, not just a group: a process may join any group
    // of its session, the checker's included.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> argumentCopies{program, kChannelArgument, std::to_string(answer[1])};
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The argv pointers refer to the strings in argumentCopies, so that vector must be complete
    // before this loop and stay alive until posix_spawn returns.
    for (std::string& argument : argumentCopies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t supervisor = 0;
    const int spawned = posix_spawn(&supervisor, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(output[1]);
    close(answer[1]);
    if (spawned != 0) {
        close(output[0]);
        close(answer[0]);
        result.endedBy = std::string("posix_spawn failed: ") + std::strerror(spawned);
        return result;
    }

    // Both pipes are drained while waiting, so a chatty module cannot block
    // on them; the wait is for the supervisor, not for the pipes' end, which
    // a process the module started may hold open.
    std::string lines;
    std::uint64_t answerBytes = 0;
    const Clock::time_point deadline = DeadlineAfter(limits.timeoutSeconds);
    int status = 0;
    bool timedOut = false;
    for (;;) {
        DrainDescriptor(output[0], result.outputStart, result.outputBytes, kKeptOutputBytes);
        DrainDescriptor(answer[0], lines, answerBytes, kAnswerBytes);
        const pid_t ended = waitpid(supervisor, &status, WNOHANG);
        if (ended == supervisor) {
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            // The supervisor leads its own session and so its own group. The worker sits in
            // another group: its parent-death signal ends it, and its group is killed after the
            // loop.
            KillGroup(supervisor);
            waitpid(supervisor, &status, 0);
            break;
        }
        // Sleeps until a pipe has data, but no more than 5 ms, so that the supervisor's end and
        // the deadline are noticed even when nothing is written.
        pollfd readable[2] = {{output[0], POLLIN, 0}, {answer[0], POLLIN, 0}};
        poll(readable, 2, 5);
    }
    // The last lines, "ended" among them, may have arrived after the loop's last drain and before
    // the supervisor's exit was seen.
    DrainDescriptor(output[0], result.outputStart, result.outputBytes, kKeptOutputBytes);
    DrainDescriptor(answer[0], lines, answerBytes, kAnswerBytes);
    close(output[0]);
    close(answer[0]);
    // Whatever of the check is still running ends with it.
    KillGroup(supervisor);
    // The worker's pid comes from the supervisor's "worker" line. If that was never written, the
    // empty text parses to 0 and KillGroup does nothing.
    KillGroup(static_cast<pid_t>(std::strtol(LineValue(lines, "worker").c_str(), nullptr, 10)));

    // ResultFromAnswer builds a fresh result that knows nothing of the output, so the excerpt and
    // its byte count are carried across the assignment.
    const std::string outputStart = std::move(result.outputStart);
    const std::uint64_t outputBytes = result.outputBytes;
    result = ResultFromAnswer(lines, status);
    result.outputStart = outputStart;
    result.outputBytes = outputBytes;
    if (timedOut) {
        // Replaces the ParentEnded that follows from killing the supervisor at the deadline.
        result.ending = ChildResult::Ending::TimedOut;
    }
    return result;
}

// This process becomes the supervisor and forks a worker that runs the check, so a crash of the
// module leaves someone to report it. The worker writes the "answer" line; the supervisor writes
// "worker", then "left" if processes remained, and "ended" last. Neither of them returns to the
// caller.
void AnswerInChild(const std::string& channel, const ChildLimits& limits, const std::function<std::string()>& check) {
    const int fd = static_cast<int>(std::strtol(channel.c_str(), nullptr, 10));
    // Programs the module runs do not get the channel.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Processes of the module whose parent ends are handed to the
    // supervisor, which ends them, instead of to the system.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A check outlives neither the checker nor its supervisor, whatever ends
    // them.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Read before the fork, so the worker has a pid to compare its parent with.
    const pid_t supervisor = getpid();
    const pid_t worker = fork();
    if (worker == 0) {
        // A forked child does not inherit the parent-death setting, so the worker asks for it
        // again.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // If the supervisor died between the fork and the call above, no signal will come; the
        // changed parent pid shows this, and the worker ends itself.
        if (getppid() != supervisor) {
            std::_Exit(1);
        }
        // Set here and again by the supervisor, so that the group exists before either side relies
        // on it, whichever runs first.
        setpgid(0, 0);
        const std::string answer = check();
        // What the module printed reaches the checker's excerpt.
        std::fflush(nullptr);
        WriteLine(fd, "answer\t" + answer);
        std::_Exit(0);
    }
    // No worker could be started: this is reported as exit status -1 with no answer line.
    if (worker < 0) {
        WriteLine(fd, "ended\texited\t-1");
        std::_Exit(0);
    }
    setpgid(worker, worker);
    // Sent before the watch begins, so that the checker can kill the worker's group even if it has
    // to kill the supervisor at the deadline.
    WriteLine(fd, "worker\t" + std::to_string(worker));
    const std::string ending = SuperviseWorker(worker, limits.memoryBytes);
    // Processes of the module that ended already are no longer running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only tests whether the group still has a member. It has to
    // come before the kill, which would hide what the module left running.
    const bool groupLeft = kill(-worker, 0) == 0;
    KillGroup(worker);
    const bool adoptedLeft = EndAdoptedChildren();
    if (groupLeft || adoptedLeft) {
        WriteLine(fd, "left\t1");
    }
    // Written after the clean-up, because the checker takes this line together with exit status 0
    // as proof that the supervisor finished its work.
    WriteLine(fd, "ended\t" + ending);
    std::_Exit(0);
}

#endif

}  // namespace filter_check
