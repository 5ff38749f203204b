#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::WorkerPool;

using test_support::eventually;

// A gate the tasks wait at until the test opens it (or the pool stops them); counts the tasks
// inside and the most at once. It must outlive the pool whose tasks pass it.
class Gate {
public:
    void pass(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++inside_;
        most_inside_ = std::max(most_inside_, inside_);
        opened_.wait(lock, stop, [&] { return open_; });
        --inside_;
        ++passed_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int inside() const {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    int most_inside() const {
        std::lock_guard lock(mutex_);
        return most_inside_;
    }
    int passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any opened_;
    bool open_ = false;
    int inside_ = 0;
    int most_inside_ = 0;
    int passed_ = 0;
};

// More tasks than threads: no more threads than the bound, never more tasks running at once, and
// every task runs once the first ones end; with one thread, strictly in the order they came.
TEST(WorkerPool, KeepsToItsBoundAndRunsEveryQueuedTask) {
    for (const std::size_t bound : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(bound);
        Gate gate;
        std::mutex order_mutex;
        std::vector<int> order;
        WorkerPool pool(bound);
        for (int i = 0; i < 10; ++i) {
            pool.submit([&, i](std::stop_token stop) {
                gate.pass(stop);
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            });
        }
        ASSERT_TRUE(eventually([&] { return gate.inside() == static_cast<int>(bound); }));
        EXPECT_EQ(pool.threads(), bound);
        gate.open();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(order_mutex);
            return order.size() == 10;
        }));
        EXPECT_EQ(gate.most_inside(), static_cast<int>(bound));
        EXPECT_LE(pool.threads(), bound);
        std::lock_guard lock(order_mutex);
        ASSERT_EQ(order.size(), 10u);
        if (bound == 1) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        }
    }
}

// A task handed over while a thread waits idle runs on that thread: no thread is made per task.
TEST(WorkerPool, AnIdleThreadTakesTheNextTask) {
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    std::atomic<int> ran = 0;
    for (int i = 0; i < 20; ++i) {
        pool.submit([&](std::stop_token) {
            {
                std::lock_guard lock(mutex);
                ran_on.insert(std::this_thread::get_id());
            }
            ++ran;
        });
        ASSERT_TRUE(eventually([&] { return ran.load() == i + 1 && pool.idle() == 1; }));
    }
    EXPECT_EQ(pool.threads(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran_on.size(), 1u);
}

// After a burst the threads left idle end, the count goes back to none, and the pool still works.
TEST(WorkerPool, ThreadsLeftIdleEndAndTheCountGoesBackDown) {
    Gate gate;
    WorkerPool pool(4, 1ms);
    for (int i = 0; i < 4; ++i) pool.submit([&](std::stop_token stop) { gate.pass(stop); });
    ASSERT_TRUE(eventually([&] { return gate.inside() == 4; }));
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads never ended";

    std::atomic<bool> ran = false;
    pool.submit([&](std::stop_token) { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// Destroying the pool stops the running tasks through their token, drops the queued ones without
// running them (letting go of what they hold) and returns only once every running task has ended.
TEST(WorkerPool, DestructionStopsRunningTasksDropsQueuedOnesAndJoins) {
    std::atomic<int> running = 0;
    std::atomic<int> ended = 0;
    std::atomic<int> queued_ran = 0;
    auto held = std::make_shared<int>(0);
    {
        WorkerPool pool(2);
        for (int i = 0; i < 2; ++i) {
            pool.submit([&](std::stop_token stop) {
                ++running;
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait(lock, stop, [] { return false; });
                // Some work after the stop: a pool that did not join would return before it ends.
                for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
                ++ended;
            });
        }
        for (int i = 0; i < 3; ++i) pool.submit([&, held](std::stop_token) { ++queued_ran; });
        ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
        EXPECT_EQ(held.use_count(), 4);
    }
    EXPECT_EQ(ended.load(), 2) << "the pool returned before its running tasks ended";
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(held.use_count(), 1) << "the dropped tasks were not let go";
}

// A task that throws ends alone: the failure is logged and the same thread takes the next task.
TEST(WorkerPool, AThrowingTaskIsLoggedAndItsThreadGoesOn) {
    test_support::LogCapture log;
    WorkerPool pool(1);
    std::atomic<bool> ran = false;
    pool.submit([](std::stop_token) { throw std::runtime_error("broken task"); });
    pool.submit([&](std::stop_token) { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(log.contains(spdlog::level::err, "A task on a worker thread threw: broken task"));
    EXPECT_EQ(pool.threads(), 1u);
}

// run_all returns once every task has ended. Tasks run beside each other while the pool has
// threads to spare; when it has none, the caller runs the tasks itself instead of waiting behind
// other work; a failure a task throws reaches the caller after all have ended.
TEST(WorkerPool, RunAllRunsEveryTaskAndNeverWaitsBehindOtherWork) {
    struct Case {
        const char* name;
        bool pool_taken;        // every thread of the pool held by other work for the whole call
        bool all_on_caller;     // every task ran on the caller's thread
    };
    const std::vector<Case> cases = {
        {"threads to spare", false, false},
        {"every thread taken", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate other_work;
        WorkerPool pool(2);
        if (c.pool_taken) {
            for (int i = 0; i < 2; ++i) pool.submit([&](std::stop_token stop) { other_work.pass(stop); });
            ASSERT_TRUE(eventually([&] { return other_work.inside() == 2; }));
        }
        const auto caller = std::this_thread::get_id();
        std::mutex mutex;
        std::vector<std::thread::id> ran_on(3);
        std::vector<std::function<void()>> tasks;
        for (std::size_t i = 0; i < 3; ++i) {
            tasks.emplace_back([&, i] {
                std::lock_guard lock(mutex);
                ran_on[i] = std::this_thread::get_id();
            });
        }
        pool.run_all(tasks);
        EXPECT_EQ(ran_on[0], caller) << "the first task runs on the caller";
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_NE(ran_on[i], std::thread::id()) << "task " << i << " never ran";
            if (c.all_on_caller) {
                EXPECT_EQ(ran_on[i], caller) << "task " << i;
            }
        }
        other_work.open();
    }
}

TEST(WorkerPool, RunAllRunsTasksBesideEachOtherAndPassesOnAFailure) {
    WorkerPool pool(2);
    // Each task waits for the other to begin: run one after the other, both would give up.
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    std::atomic<int> met = 0;
    const auto meet = [&] {
        std::unique_lock lock(mutex);
        ++begun;
        changed.notify_all();
        if (changed.wait_for(lock, 10s, [&] { return begun == 2; })) ++met;
    };
    pool.run_all({meet, meet});
    EXPECT_EQ(met.load(), 2);

    std::atomic<int> ran = 0;
    const std::vector<std::function<void()>> failing = {
        [&] { ++ran; },
        [&] {
            ++ran;
            throw std::runtime_error("engine broke");
        },
        [&] { ++ran; },
    };
    try {
        pool.run_all(failing);
        ADD_FAILURE() << "the failure did not reach the caller";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "engine broke");
    }
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
