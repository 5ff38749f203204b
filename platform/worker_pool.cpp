#include "platform/worker_pool.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/log.hpp"

namespace platform {

namespace {

// The thread boundary of a pooled task: a failure it throws ends the task, never the thread.
void run_guarded(const WorkerPool::Task& task, std::stop_token stop) {
    try {
        task(std::move(stop));
    } catch (const std::exception& failure) {
        spdlog::error("A task on a worker thread threw: {}", failure.what());
    } catch (...) {
        spdlog::error("A task on a worker thread threw");
    }
}

// The tasks of one run_all call and which of them has been taken, by a pool thread or the caller.
// Only the one that takes a task runs it, and the caller waits for those it did not take, so the
// tasks (owned by the caller) are read only while the caller waits.
class SharedRun {
public:
    explicit SharedRun(const std::vector<std::function<void()>>& tasks)
        : tasks_(tasks), taken_(tasks.size(), false), ended_(tasks.size(), false) {}

    bool take(std::size_t i) {
        std::lock_guard lock(mutex_);
        if (taken_[i]) return false;
        taken_[i] = true;
        return true;
    }

    void run(std::size_t i) {
        std::exception_ptr failure;
        try {
            tasks_[i]();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            ended_[i] = true;
            if (failure && !failure_) failure_ = failure;
        }
        ended_signal_.notify_all();
    }

    void run_or_await(std::size_t i) {
        if (take(i)) return run(i);
        std::unique_lock lock(mutex_);
        ended_signal_.wait(lock, [&] { return ended_[i]; });
    }

    std::exception_ptr failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    const std::vector<std::function<void()>>& tasks_;
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    std::vector<bool> taken_;
    std::vector<bool> ended_;
    std::exception_ptr failure_;
};

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::nanoseconds idle_limit)
    : max_threads_(max_threads), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    stop_.request_stop();
    wake_.notify_all();
    // What the dropped tasks hold is let go here, outside the lock.
    dropped.clear();
    // No thread moves itself out of threads_ once stopping_ is set.
    for (auto& thread : threads_) thread.join();
    for (auto& thread : take_ended()) thread.join();
}

void WorkerPool::submit(Task task) {
    // The task's lines name the work of the thread that handed it over.
    task = with_log_context(std::move(task));
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::logic_error("the worker pool is stopping");
        ended.swap(ended_);
        queue_.push_back(std::move(task));
        // Every idle thread is already promised to a queued task: a task beyond them needs a new one.
        if (queue_.size() > idle_ && threads_.size() < max_threads_) {
            try {
                start_thread();
            } catch (...) {
                // With no thread at all the task would never run: the caller keeps it.
                if (threads_.empty()) {
                    queue_.pop_back();
                    throw;
                }
            }
        }
    }
    wake_.notify_one();
    for (auto& thread : ended) thread.join();
}

void WorkerPool::start_thread() {
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    try {
        // The thread reads its own entry only under the lock, which the caller holds until the
        // entry is filled in.
        *self = std::thread([this, self] { work(self); });
    } catch (...) {
        threads_.erase(self);
        throw;
    }
}

void WorkerPool::work(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            ++idle_;
            const bool woken = wake_.wait_for(lock, idle_limit_, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) break;
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(task, stop_.get_token());
        // What the task holds is let go before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
    if (stopping_) return;  // the destructor joins it
    // Left idle too long: the next submit (or the destructor) joins it.
    ended_.push_back(std::move(*self));
    threads_.erase(self);
}

std::vector<std::thread> WorkerPool::take_ended() {
    std::vector<std::thread> ended;
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
    return ended;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void WorkerPool::run_all(const std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    auto run = std::make_shared<SharedRun>(tasks);
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        try {
            submit([run, i](std::stop_token) {
                if (run->take(i)) run->run(i);
            });
        } catch (...) {
            // Not handed over: the caller runs it below.
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) run->run_or_await(i);
    if (auto failure = run->failure()) std::rethrow_exception(failure);
}

}  // namespace platform
