#pragma once

// Work that runs on a thread of its own beside its caller, with a handle to await or cancel it,
// and a group that keeps handed-over tasks until they end.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quillon::clients {

// A task's result, awaited through copies of its handle. Dropping the last copy cancels the task
// and waits for its thread, so no task outlives every handle to it (hand it to a TaskGroup to let
// it run on). A task that throws ends with the error "task ended abnormally".
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;

    static TaskHandle start(std::function<platform::Result<T>(std::stop_token)> body) {
        auto state = std::make_shared<State>();
        // The thread holds the result state only, never the thread object, so the last handle
        // is always dropped outside the task's own thread.
        auto thread = std::make_shared<std::jthread>([state, body = std::move(body)](std::stop_token stop) {
            platform::Result<T> result = platform::fail("task ended abnormally");
            try {
                result = body(stop);
            } catch (...) {
            }
            {
                std::lock_guard lock(state->mutex);
                state->result = std::move(result);
            }
            state->done.notify_all();
        });
        return TaskHandle(std::move(state), std::move(thread));
    }

    // The task's result; none when `stop` fires first.
    std::optional<platform::Result<T>> wait(std::stop_token stop = {}) const {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, stop, [&] { return state_->result.has_value(); });
        return state_->result;
    }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    void cancel() const { thread_->request_stop(); }

    bool valid() const { return thread_ != nullptr; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<platform::Result<T>> result;
    };

    TaskHandle(std::shared_ptr<State> state, std::shared_ptr<std::jthread> thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<std::jthread> thread_;
};

// Tasks whose callers no longer wait for them. Finished ones are let go whenever a task is
// added; destroying the group cancels the rest and waits for them, so none outlives its owner.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    ~TaskGroup() {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& entry : entries) entry.cancel();
        entries.clear();  // joins
    }

    template <class T>
    void adopt(TaskHandle<T> handle) {
        if (!handle.valid()) return;
        std::vector<Entry> finished;
        std::lock_guard lock(mutex_);
        // Finished entries are moved out and destroyed (joined) after the lock is released.
        const auto done = std::partition(entries_.begin(), entries_.end(),
                                         [](const Entry& entry) { return !entry.finished(); });
        std::move(done, entries_.end(), std::back_inserter(finished));
        entries_.erase(done, entries_.end());
        entries_.push_back(Entry{[h = handle] { h.cancel(); }, [h = handle] { return h.finished(); }});
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::function<void()> cancel;
        std::function<bool()> finished;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quillon::clients
