#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// Sleeps for `duration` unless `stop` is requested first. Returns false when woken by the stop.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {});

// A pause as `sleep_for` takes it. Loops that pause between attempts take one, so that tests can
// run them on a clock of their own and count attempts exactly.
using Pause = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_ms();
// Monotonic clock for deadlines and pauses.
using MonotonicClock = std::chrono::steady_clock;
// Where code that keeps deadlines or expiries reads the time, so tests can give it a clock of
// their own.
using MonotonicNow = std::function<MonotonicClock::time_point()>;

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
                if (!state_->receiver_alive) return fail("channel closed");
                state_->queue.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return {};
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

}  // namespace platform
