#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/time_source.hpp"

namespace platform {

// Sleeps for `duration` unless `stop` is requested first. Returns false when woken by the stop.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {});

// The body of a long-lived background task, kept alive: `loop` runs until it returns (or `stop`
// is requested); a failure it throws (a thread that could not start, memory, a format error) is
// logged at ERROR with the task's `name`, and the loop starts again after `period`, a pause taken
// on `time`. Without this a throwing task would end silently, or take the process down from a
// thread of its own.
void run_restarting(std::string_view name, std::chrono::nanoseconds period, const TimeSource& time, std::stop_token stop,
                    const std::function<void()>& loop);

// Milliseconds since the Unix epoch, UTC, on the system clock: the real time source's wall time.
std::int64_t now_ms();

// Unbounded multi-producer, single-consumer channel. Sending never waits; it fails with
// "channel closed" once the receiver is gone. Receiving waits until a value arrives, every
// sender is gone (nullopt), or the stop token fires (nullopt).
template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { detach(); }

        Result<void> send(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return platform::fail_internal("channel closed");
                state_->queue.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return {};
        }

        // Values sent and not yet received.
        std::size_t queued() const {
            std::lock_guard lock(state_->mutex);
            return state_->queue.size();
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void detach() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            state_->ready.notify_all();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() { close(); }

        std::optional<T> recv(std::stop_token stop = {}) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

        // Takes up to `limit` values that are ready now, without waiting.
        std::vector<T> try_recv_many(std::size_t limit) {
            std::vector<T> out;
            std::lock_guard lock(state_->mutex);
            while (!state_->queue.empty() && out.size() < limit) {
                out.push_back(std::move(state_->queue.front()));
                state_->queue.pop_front();
            }
            return out;
        }

        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// A long-lived or detached piece of work on its own thread, stoppable through its stop token.
// Destroying a Task requests stop and joins; detach() lets it run on its own.
class Task {
public:
    Task() = default;
    explicit Task(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task() = default;  // jthread requests stop and joins

    void request_stop() { thread_.request_stop(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }
    std::stop_source stop_source() { return thread_.get_stop_source(); }
    bool joinable() const { return thread_.joinable(); }

private:
    std::jthread thread_;
};

// ---- Work that runs on a thread of its own beside its caller, with a handle to await or cancel
// it, and a group that keeps handed-over tasks until they end.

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
        // is always dropped outside the task's own thread. Its lines name the caller's work.
        auto thread = std::make_shared<std::jthread>([state, body = with_log_context(std::move(body))](
                                                         std::stop_token stop) mutable {
            platform::Result<T> result = platform::fail_internal("task ended abnormally");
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

}  // namespace platform
