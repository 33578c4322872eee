#include "temporary_names.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#endif

namespace filter_host {
namespace {

// Signals belong to the process, not to a thread or an object, so the list
// of names is the process's one. Names are made and retired under a shared
// lock, so that writers never wait for each other (a rename over a file can
// take a while, and the other writers' temporary names would last that
// long); an interruption takes it alone.
struct ListedNames {
    std::shared_mutex changing;
    std::mutex listing;
    std::set<std::filesystem::path> paths;
    // Set when an interruption is waiting for the writers: the shared lock
    // lets new writers in while one holds it, so that many writers in turn
    // could keep an interruption waiting for as long as the batch runs.
    std::atomic<bool> ending{false};
};

// Keeps a writer from naming or moving anything once the program is ending
// (the interruption ends it in a moment).
void StopWhenEnding(const ListedNames& names) {
    while (names.ending.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Never destroyed: an interruption may come while the program is ending.
ListedNames& ProcessNames() {
    static ListedNames* const names = new ListedNames;
    return *names;
}

// Removes every listed file and keeps the list locked for good, so that no
// other thread names a new file or moves one into place before the program
// ends.
void RemoveListedFilesForGood() {
    ListedNames& names = ProcessNames();
    names.ending.store(true, std::memory_order_release);
    names.changing.lock();
    const std::lock_guard<std::mutex> listed(names.listing);
    for (const std::filesystem::path& path : names.paths) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD) {
    RemoveListedFilesForGood();
    return FALSE;  // the default handling then ends the program
}
#else
[[noreturn]] void TakeInterruptions(sigset_t interruptions) {
    int signal = 0;
    while (sigwait(&interruptions, &signal) != 0) {
    }
    RemoveListedFilesForGood();
    std::signal(signal, SIG_DFL);
    sigset_t only {};
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    _exit(128 + signal);  // not reached: the signal's default ends the program
}
#endif

}  // namespace

bool CreateListedFile(const std::filesystem::path& path, const std::function<bool()>& create) {
    ListedNames& names = ProcessNames();
    StopWhenEnding(names);
    const std::shared_lock<std::shared_mutex> changing(names.changing);
    if (!create()) {
        return false;
    }
    try {
        const std::lock_guard<std::mutex> listed(names.listing);
        names.paths.insert(path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
    return true;
}

void RetireListedFile(const std::filesystem::path& path, const std::function<void()>& retire) {
    ListedNames& names = ProcessNames();
    StopWhenEnding(names);
    const std::shared_lock<std::shared_mutex> changing(names.changing);
    retire();
    const std::lock_guard<std::mutex> listed(names.listing);
    names.paths.erase(path);
}

void RemoveTemporaryFilesWhenInterrupted() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    sigset_t interruptions {};
    sigemptyset(&interruptions);
    bool anyTaken = false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaddset(&interruptions, signal);
            anyTaken = true;
        }
    }
    if (!anyTaken) {
        return;
    }
    pthread_sigmask(SIG_BLOCK, &interruptions, nullptr);
    std::thread(TakeInterruptions, interruptions).detach();
#endif
}

}  // namespace filter_host
