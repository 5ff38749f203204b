/*
 * Checks capture from several threads, matching by level and text, clearing, and the return of the
 * original logger once the capture's scope ends.
 */
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(LogCapture, CapturesLinesWithLevelsAndRestoresTheLogger) {
    const auto original = spdlog::default_logger();
    // Set to err so that the debug and trace lines below can be seen only through the capture's
    // own level, and so the final check has a distinct level to find.
    original->set_level(spdlog::level::err);
    {
        test_support::LogCapture capture;
        {
            // The jthreads join when this inner block closes, so all their lines are stored before
            // the counts.
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < 50; ++i) spdlog::debug("thread {} line {}", t, i);
                });
            }
        }
        spdlog::warn("Failed to get {} due to: {}", "tip", "refused");
        spdlog::trace("fine detail");

        // 4 threads times 50 lines; the two messages logged afterwards do not contain "line".
        EXPECT_EQ(capture.count("line"), 200u);
        EXPECT_TRUE(capture.contains(spdlog::level::warn, "Failed to get tip due to: refused"));
        EXPECT_FALSE(capture.contains(spdlog::level::err, "Failed to get tip"));
        EXPECT_TRUE(capture.contains(spdlog::level::trace, "fine detail"));
        EXPECT_EQ(capture.lines().back(), "fine detail");
        capture.clear();
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_EQ(spdlog::default_logger(), original);
    EXPECT_EQ(original->level(), spdlog::level::err);
}

}  // namespace
