// The log context: the name a thread's lines carry in front of their text, and how it follows work
// handed to other threads.

#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/worker_pool.hpp"
#include "tests/support/log_capture.hpp"

namespace {

TEST(LogContext, NamesEachLineOfItsScopeAndIsPutBackAfter) {
    test_support::LogCapture capture;
    spdlog::info("before");
    {
        const platform::ScopedLogContext outer("[outer]");
        spdlog::info("in outer");
        {
            const platform::ScopedLogContext inner("[inner]");
            spdlog::warn("in inner");
        }
        spdlog::info("outer again");
    }
    spdlog::info("after");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"before", "[outer] in outer", "[inner] in inner", "[outer] outer again", "after"}));
}

TEST(LogContext, TheProcessLineFormatPutsItBetweenLevelAndMessage) {
    auto formatter = platform::make_line_formatter("%l %*%v");
    const auto format = [&](std::string_view text) {
        spdlog::details::log_msg message("quillon", spdlog::level::info, text);
        spdlog::memory_buf_t out;
        formatter->format(message, out);
        return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(format("Received message"), "info Received message\n");
    const platform::ScopedLogContext named("[request=A kind=sweep job=J]");
    EXPECT_EQ(format("Received message"), "info [request=A kind=sweep job=J] Received message\n");
}

// Each way work leaves its thread: the line it logs carries the context of the thread that
// handed it over, and a pooled thread keeps no context once the work is done.
TEST(LogContext, FollowsWorkHandedToOtherThreads) {
    struct Case {
        const char* name;
        std::function<void(std::function<void()>)> hand_over;
    };
    platform::WorkerPool pool(2);
    const std::vector<Case> cases = {
        {"worker pool task",
         [&](std::function<void()> work) {
             std::promise<void> done;
             pool.submit([&](std::stop_token) {
                 work();
                 done.set_value();
             });
             done.get_future().wait();
         }},
        {"run_all beside the caller",
         [&](std::function<void()> work) {
             // The first task runs on the caller's thread; the second is the one handed over.
             pool.run_all({[] {}, work});
         }},
        {"task with a handle",
         [](std::function<void()> work) {
             auto handle = platform::TaskHandle<int>::start([&](std::stop_token) -> platform::Result<int> {
                 work();
                 return 0;
             });
             handle.wait();
         }},
        {"async call", [](std::function<void()> work) { std::async(std::launch::async, platform::with_log_context(work)).wait(); }},
    };
    for (const auto& c : cases) {
        test_support::LogCapture capture;
        {
            const platform::ScopedLogContext named(std::string("[") + c.name + "]");
            c.hand_over([] { spdlog::info("handed over"); });
        }
        // The pool's threads are reused: a task handed over without a context logs without one.
        c.hand_over([] { spdlog::info("handed over bare"); });
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{std::string("[") + c.name + "] handed over", "handed over bare"}))
            << c.name;
    }
}

}  // namespace
