#include "task_batch.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace filter_host {

struct TaskBatch::Task {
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

TaskBatch::TaskBatch(TaskRunner* taskRunner) : runner(taskRunner) {}

TaskBatch::~TaskBatch() {
    // Only reached with tasks outstanding when the owner gave up (an
    // exception is on its way): what has not started is dropped.
    for (const std::shared_ptr<Task>& task : tasks) {
        if (task->Claim()) {
            task->MarkDone();
        } else {
            task->WaitUntilDone();
        }
    }
}

std::size_t TaskBatch::Add(std::function<void()> work) {
    tasks.push_back(std::make_shared<Task>(std::move(work)));
    if (runner != nullptr) {
        runner->Post([task = tasks.back()] {
            if (task->Claim()) {
                task->Run();
            }
        });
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
    Task& task = *tasks.at(index);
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
