// One set of worker threads for all of filter-host's work: the files of a
// batch and the pieces of each file share it, so that the machine is never
// asked to run more threads than it was given.
#ifndef HOST_WORKER_POOL_H
#define HOST_WORKER_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "task_batch.h"

namespace filter_host {

// A fixed number of threads taking tasks from one queue, first in first out.
// The thread that waits for a batch works on it too, so a pool of N threads
// starts N - 1 of its own. A pool of one thread runs everything on the
// waiting thread.
class WorkerPool final : public TaskRunner {
public:
    // `threadCount` of 0 means one per processor core.
    explicit WorkerPool(unsigned threadCount);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads that may run at once, the waiting one included.
    unsigned ThreadCount() const override { return threadCount; }

    // With no threads of its own it drops `task`: the batch's waiter runs it.
    void Post(std::function<void()> task) override;

private:
    void StartThreads();
    void RunWorker();

    const unsigned threadCount;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool threadsStarted = false;
    std::vector<std::thread> threads;
};

}  // namespace filter_host

#endif
