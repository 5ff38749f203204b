#pragma once

// How long a delivery whose request failed in a way worth retrying waits before the request goes
// back to the queue. While such failures follow one another in the process the wait grows, so an
// outage of a dependency is not met by the same requests taken again and again at once (each time
// with its calls to the failing dependency, its error lines and its checkpoint spans); the first
// request carried out brings the wait back to its start.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillon::runtime {

struct RetryBackoffPolicy {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30000};
};

// The pause after `failures` retriable failures in a row (counting this one): `first`, doubled for
// each failure before it, at most `longest`. No pause for no failure.
std::chrono::milliseconds retry_pause(std::uint64_t failures, const RetryBackoffPolicy& policy = {});

// The count of retriable failures in a row, shared by every delivery task of a process. Safe to
// call from any thread.
class RetryBackoff {
public:
    explicit RetryBackoff(RetryBackoffPolicy policy = {}) : policy_(policy) {}
    RetryBackoff(const RetryBackoff&) = delete;
    RetryBackoff& operator=(const RetryBackoff&) = delete;

    // Counts one more failure and returns the pause it calls for.
    std::chrono::milliseconds failed();
    // A request was carried out: the next failure pauses `first` again.
    void succeeded();

private:
    const RetryBackoffPolicy policy_;
    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace quillon::runtime
