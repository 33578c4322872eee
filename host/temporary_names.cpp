#include "temporary_names.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace filter_host {
namespace {

constexpr int kSlots = 256;
constexpr std::size_t kLongestName = 4096;

struct NameTable {
    std::atomic<bool> claimed[kSlots];  // the slot belongs to a name
    std::atomic<bool> listed[kSlots];   // and that name is written: remove it
    char names[kSlots][kLongestName];
};

// Zero-initialised before the program starts, so the handler never finds it
// half built.
NameTable table;

void RemoveListedFiles() {
    for (int i = 0; i < kSlots; ++i) {
        if (table.listed[i].load(std::memory_order_acquire)) {
#if defined(_WIN32)
            DeleteFileA(table.names[i]);
#else
            unlink(table.names[i]);
#endif
        }
    }
}

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD) {
    RemoveListedFiles();
    return FALSE;  // the default handling then ends the program
}
#else
void OnInterrupt(int signal) {
    RemoveListedFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

}  // namespace

ListedTemporaryName::ListedTemporaryName(const std::filesystem::path& path) : slot(-1) {
    const std::string name = path.string();
    if (name.size() >= kLongestName) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        bool unclaimed = false;
        // Claimed first, filled in, and only then listed for the handler.
        if (table.claimed[i].compare_exchange_strong(unclaimed, true, std::memory_order_acquire)) {
            std::memcpy(table.names[i], name.c_str(), name.size() + 1);
            table.listed[i].store(true, std::memory_order_release);
            slot = i;
            return;
        }
    }
}

ListedTemporaryName::~ListedTemporaryName() {
    if (slot >= 0) {
        table.listed[slot].store(false, std::memory_order_release);
        table.claimed[slot].store(false, std::memory_order_release);
    }
}

void RemoveTemporaryFilesWhenInterrupted() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction removing {};
        removing.sa_handler = OnInterrupt;
        sigemptyset(&removing.sa_mask);
        sigaction(signal, &removing, nullptr);
    }
#endif
}

}  // namespace filter_host
