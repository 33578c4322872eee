// One set of worker threads for all of filter-host's work: the files of a
// batch and the pieces of each file share it, so that the machine is never
// asked to run more threads than it was given.
#ifndef HOST_WORKER_POOL_H
#define HOST_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace filter_host {

class TaskBatch;

// A fixed number of threads taking tasks from one queue, first in first out.
// The thread that waits for a batch works on it too, so a pool of N threads
// starts N - 1 of its own. A pool of one thread runs everything on the
// waiting thread.
class WorkerPool {
public:
    // `threadCount` of 0 means one per processor core.
    explicit WorkerPool(unsigned threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads that may run at once, the waiting one included.
    unsigned ThreadCount() const { return threadCount; }

private:
    friend class TaskBatch;
    struct Task;

    void Post(std::shared_ptr<Task> task);
    void StartThreads();
    void RunWorker();

    const unsigned threadCount;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Task>> queue;
    bool stopping = false;
    bool threadsStarted = false;
    std::vector<std::thread> threads;
};

// Tasks whose results one thread waits for. Tasks of a batch are claimed
// once: by a pool thread, or by the waiting thread itself when it gets to
// them first, which keeps a task that waits inside another task from ever
// waiting on work nobody runs. An exception a task throws is handed to the
// thread that waits for it. The destructor waits for every task, so that none
// outlives what it refers to.
class TaskBatch {
public:
    // `pool` may be null: every task then runs when it is waited for.
    explicit TaskBatch(WorkerPool* pool);
    ~TaskBatch();
    TaskBatch(const TaskBatch&) = delete;
    TaskBatch& operator=(const TaskBatch&) = delete;

    // Queues `work`; returns its index in this batch.
    std::size_t Add(std::function<void()> work);

    // Returns once task `index` has run, running unclaimed tasks of this batch
    // meanwhile. Rethrows what the task threw.
    void WaitFor(std::size_t index);

    // WaitFor every task, in order.
    void WaitForAll();

private:
    bool RunOneUnclaimed(std::size_t from);

    WorkerPool* pool;
    std::vector<std::shared_ptr<WorkerPool::Task>> tasks;
};

}  // namespace filter_host

#endif
