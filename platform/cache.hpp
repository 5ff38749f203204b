#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform {

// Thread-safe in-memory cache. Every entry lives `time_to_live` from the last insertion of its
// key (reading it does not extend its life) and counts as one toward `max_entries`. When an
// insertion would exceed the bound, expired entries go first, then the oldest insertions.
// The clock is the owner's, so that tests can move it. Owners that share a cache between copies
// hold it by shared_ptr.
template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class TtlCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now`: the owner's monotonic clock (a time source's monotonic_hook()).
    TtlCache(Clock::duration time_to_live, std::uint64_t max_entries, Now now)
        : time_to_live_(time_to_live), max_entries_(max_entries), now_(std::move(now)) {}

    TtlCache(const TtlCache&) = delete;
    TtlCache& operator=(const TtlCache&) = delete;

    // A copy of the live value under `key`, or nothing when absent or expired.
    std::optional<Value> get(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        if (expired(it->second, now_())) {
            remove(it);
            return std::nullopt;
        }
        return it->second.value;
    }

    // Stores `value` under `key`, replacing any earlier value and restarting its time-to-live.
    void insert(Key key, Value value) {
        if (max_entries_ == 0) return;
        std::lock_guard lock(mutex_);
        const auto now = now_();
        if (const auto it = entries_.find(key); it != entries_.end()) {
            it->second.value = std::move(value);
            it->second.expires_at = now + time_to_live_;
            order_.splice(order_.end(), order_, it->second.position);
            return;
        }
        if (entries_.size() >= max_entries_) drop_expired(now);
        while (entries_.size() >= max_entries_) remove(entries_.find(order_.front()));
        const auto position = order_.insert(order_.end(), key);
        entries_.emplace(std::move(key), Entry{std::move(value), now + time_to_live_, position});
    }

    // True when a live entry was removed.
    bool erase(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        const bool live = !expired(it->second, now_());
        remove(it);
        return live;
    }

    // Number of live entries.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        drop_expired(now_());
        return entries_.size();
    }

private:
    using Order = std::list<Key>;

    struct Entry {
        Value value;
        Clock::time_point expires_at;
        typename Order::iterator position;
    };
    using Entries = std::unordered_map<Key, Entry, Hash, KeyEqual>;

    static bool expired(const Entry& entry, Clock::time_point now) { return now >= entry.expires_at; }

    void remove(typename Entries::iterator it) {
        order_.erase(it->second.position);
        entries_.erase(it);
    }

    // Every entry has the same time-to-live, so insertion order is expiry order.
    void drop_expired(Clock::time_point now) {
        while (!order_.empty()) {
            const auto it = entries_.find(order_.front());
            if (!expired(it->second, now)) break;
            remove(it);
        }
    }

    const Clock::duration time_to_live_;
    const std::uint64_t max_entries_;
    const Now now_;
    std::mutex mutex_;
    Entries entries_;
    Order order_;
};

}  // namespace platform
