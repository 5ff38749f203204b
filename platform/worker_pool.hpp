#pragma once

// Threads kept for short-lived work, so that a task does not pay for a thread's creation and exit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform {

// At most `max_threads` threads, made as tasks arrive and kept while they find work: a task goes
// to an idle thread, else to a new one while fewer than `max_threads` exist, else waits in order
// for the first thread that is free. A thread left idle for `idle_limit` ends, so the thread count
// goes back down after a burst.
//
// Destroying the pool requests stop on the token every task gets, drops the tasks not yet begun
// and joins every thread: no task outlives the pool, so none runs while the process tears down.
// A task never waits for a task queued behind it in the same pool (it could wait forever once
// every thread is taken): work that must wait for other work belongs to another pool, or to
// run_all, which runs what no thread has taken on its caller.
class WorkerPool {
public:
    using Task = std::function<void(std::stop_token)>;

    explicit WorkerPool(std::size_t max_threads,
                        std::chrono::nanoseconds idle_limit = std::chrono::milliseconds(500));
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Hands `task` over. Throws std::system_error when no thread exists and none can be started,
    // and std::logic_error once the pool is stopping; the task is not kept then. A failure a task
    // throws is logged and ends the task alone.
    void submit(Task task);

    // Runs every task and returns when all have ended: the first on the caller's thread, the others
    // on the pool's threads, each taken back by the caller when no thread has begun it by the time
    // the caller gets to it. The first failure a task throws is thrown here once all have ended.
    void run_all(const std::vector<std::function<void()>>& tasks);

    // Threads that exist now, busy or idle.
    std::size_t threads() const;
    // Threads waiting for a task now.
    std::size_t idle() const;

private:
    using Threads = std::list<std::thread>;

    void start_thread();
    void work(Threads::iterator self);
    // Takes the threads that ended on their own since the last call, to be joined.
    std::vector<std::thread> take_ended();

    const std::size_t max_threads_;
    const std::chrono::nanoseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    Threads threads_;
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::stop_source stop_;
};

}  // namespace platform
