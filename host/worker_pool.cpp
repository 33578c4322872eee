#include "worker_pool.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace filter_host {

struct WorkerPool::Task {
    explicit Task(std::function<void()> taskWork) : work(std::move(taskWork)) {}

    // True for exactly one caller: the one that gets to run the task.
    bool Claim() { return !claimed.exchange(true); }

    void Run() {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        MarkDone();
    }

    void MarkDone() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
    }

    bool IsDone() {
        const std::lock_guard<std::mutex> lock(mutex);
        return done;
    }

    void WaitUntilDone() {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return done; });
    }

    std::function<void()> work;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
};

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

void WorkerPool::Post(std::shared_ptr<Task> task) {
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
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            task = std::move(queue.front());
            queue.pop_front();
        }
        if (task->Claim()) {
            task->Run();
        }
    }
}

TaskBatch::TaskBatch(WorkerPool* workerPool) : pool(workerPool) {}

TaskBatch::~TaskBatch() {
    // Only reached with tasks outstanding when the owner gave up (an
    // exception is on its way): what has not started is dropped.
    for (const std::shared_ptr<WorkerPool::Task>& task : tasks) {
        if (task->Claim()) {
            task->MarkDone();
        } else {
            task->WaitUntilDone();
        }
    }
}

std::size_t TaskBatch::Add(std::function<void()> work) {
    tasks.push_back(std::make_shared<WorkerPool::Task>(std::move(work)));
    if (pool != nullptr) {
        pool->Post(tasks.back());
    }
    return tasks.size() - 1;
}

bool TaskBatch::RunOneUnclaimed(std::size_t from) {
    for (std::size_t i = from; i < tasks.size(); ++i) {
        if (tasks[i]->Claim()) {
            tasks[i]->Run();
            return true;
        }
    }
    return false;
}

void TaskBatch::WaitFor(std::size_t index) {
    WorkerPool::Task& task = *tasks.at(index);
    if (task.Claim()) {
        task.Run();
    }
    // Another thread has it: do later tasks of this batch meanwhile.
    while (!task.IsDone() && RunOneUnclaimed(index + 1)) {
    }
    task.WaitUntilDone();
    if (task.failure) {
        std::rethrow_exception(task.failure);
    }
}

void TaskBatch::WaitForAll() {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        WaitFor(i);
    }
}

}  // namespace filter_host
