#include "worker_pool.h"

#include <system_error>
#include <utility>

namespace filter_host {

namespace {

unsigned ThreadsFor(unsigned requested) {
    if (requested > 0) {
        return requested;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace

WorkerPool::WorkerPool(unsigned requestedThreads) : threadCount(ThreadsFor(requestedThreads)) {}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The threads start with the first task, so that work that never shares
// (a bitmap, a JPEG) never pays for them.
void WorkerPool::StartThreads() {
    threadsStarted = true;
    for (unsigned i = 1; i < threadCount; ++i) {
        try {
            threads.emplace_back(&WorkerPool::RunWorker, this);
        } catch (const std::system_error&) {
            break;  // fewer threads only means less at once: waiters run the rest
        }
    }
}

void WorkerPool::Post(std::function<void()> task) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!threadsStarted) {
            StartThreads();
        }
        if (threads.empty()) {
            return;  // the waiting thread is the only one, and runs it
        }
        queue.push_back(std::move(task));
    }
    wake.notify_one();
}

void WorkerPool::RunWorker() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            task = std::move(queue.front());
            queue.pop_front();
        }
        task();
    }
}

}  // namespace filter_host
