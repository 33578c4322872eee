// Running a program as a user runs it from a shell, and the files it leaves:
// what the tests that run filter-host itself share.
#ifndef TESTS_SUPPORT_PROGRAM_RUNS_H
#define TESTS_SUPPORT_PROGRAM_RUNS_H

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadText(const std::filesystem::path& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The first half of a file.
inline Bytes Truncated(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// Runs `command` in the shell with `standardInput` (by default nothing) on
// its standard input, its output and errors caught in files in `scratch`,
// which are gone again afterwards.
inline RunResult RunInShell(const std::string& command, const std::filesystem::path& scratch,
                            const std::string& standardInput = "/dev/null") {
    const std::filesystem::path out = scratch / "stdout.txt";
    const std::filesystem::path err = scratch / "stderr.txt";
    const std::string redirected = command + " >" + ShellQuoted(out.string()) + " 2>" + ShellQuoted(err.string()) +
                                   " <" + ShellQuoted(standardInput);
    const int status = std::system(redirected.c_str());
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(out);
    result.err = ReadText(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

// Every file and folder under `where`, with the files' content, to show
// that nothing was written, removed or changed.
inline std::vector<std::pair<std::string, Bytes>> Snapshot(const std::filesystem::path& where) {
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(where)) {
        entries.emplace_back(entry.path().string(), entry.is_regular_file() ? ReadBytes(entry.path()) : Bytes());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace test_support

#endif
