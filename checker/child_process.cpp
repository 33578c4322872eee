#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace filter_check {
namespace {

#if defined(_WIN32)

std::wstring Widen(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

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
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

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

std::string ReadAll(HANDLE pipe) {
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        output.append(chunk, got);
    }
    return output;
}

#else

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string SignalName(int signal) {
    const char* name = strsignal(signal);
    return std::string("signal ") + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string ReadAvailable(int fd) {
    std::string output;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        output.append(chunk, static_cast<std::size_t>(got));
    }
    return output;
}

#endif

}  // namespace

#if defined(_WIN32)

std::string CurrentExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     double timeoutSeconds) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        result.endedBy = "no pipe";
        return result;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = QuoteArgument(Widen(program));
    for (const std::string& argument : arguments) {
        commandLine += L" " + QuoteArgument(Widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        result.endedBy = "CreateProcess failed, error " + std::to_string(GetLastError());
        return result;
    }
    // The child prints one line, far less than the pipe holds, so reading
    // after the wait cannot block it.
    const auto milliseconds = static_cast<DWORD>(timeoutSeconds * 1000.0);
    if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        result.ending = ChildResult::Ending::TimedOut;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Exit statuses with the top bits set are exception codes.
        if ((code & 0xC0000000u) == 0xC0000000u) {
            result.ending = ChildResult::Ending::Crashed;
            result.endedBy = ExceptionName(code);
        } else {
            result.ending = ChildResult::Ending::Exited;
            result.exitStatus = static_cast<int>(code);
        }
    }
    result.output = ReadAll(readEnd);
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

#else

std::string CurrentExecutable() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return path;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     double timeoutSeconds) {
    ChildResult result;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        result.endedBy = "no pipe";
        return result;
    }
    fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<std::string> argumentCopies{program};
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentCopies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        result.endedBy = std::string("posix_spawn failed: ") + std::strerror(spawned);
        return result;
    }

    // The pipe is drained while waiting, so a chatty child cannot block on it.
    const Clock::time_point deadline = DeadlineAfter(timeoutSeconds);
    int status = 0;
    for (;;) {
        result.output += ReadAvailable(pipeEnds[0]);
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            result.ending = ChildResult::Ending::TimedOut;
            close(pipeEnds[0]);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.output += ReadAvailable(pipeEnds[0]);
    close(pipeEnds[0]);
    if (WIFSIGNALED(status)) {
        result.ending = ChildResult::Ending::Crashed;
        result.endedBy = SignalName(WTERMSIG(status));
    } else {
        result.ending = ChildResult::Ending::Exited;
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

#endif

}  // namespace filter_check
