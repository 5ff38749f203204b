#include "platform/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace platform::metrics {
namespace {

TEST(MetricsTextTest, EscapesHelpLabelValuesAndFormatsValues) {
    struct Case {
        std::string input;
        std::string help;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {"a \"quoted\" word", "a \"quoted\" word", "a \\\"quoted\\\" word"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\n literally", "\\\\n literally", "\\\\n literally"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_help(c.input), c.help) << c.input;
        EXPECT_EQ(escape_label_value(c.input), c.label) << c.input;
    }

    const std::vector<std::pair<double, std::string>> values = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {0.25, "0.25"},
        {1e15, "1000000000000000"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : values) EXPECT_EQ(format_value(value), text) << text;
}

TEST(MetricsExpositionTest, WritesEachFamilyWithHelpTypeAndLabelSets) {
    Registry registry;
    auto& settled = registry.counter("q_settled_total", "Requests \\ settled.\nBy kind.", {"kind", "outcome"});
    settled.with({"swap", "landed"}).add();
    settled.with({"swap", "landed"}).add(2);
    settled.with({"claim", "say \"hi\"\n"}).add();
    registry.gauge("q_in_flight", "Deliveries in flight.").get().set(7);
    registry.gauge_reading("q_age_seconds", "Age.", [] { return 1.5; });
    registry.counter("q_unused_total", "Never recorded.", {"kind"});

    const std::string expected =
        "# HELP q_settled_total Requests \\\\ settled.\\nBy kind.\n"
        "# TYPE q_settled_total counter\n"
        "q_settled_total{kind=\"claim\",outcome=\"say \\\"hi\\\"\\n\"} 1\n"
        "q_settled_total{kind=\"swap\",outcome=\"landed\"} 3\n"
        "# HELP q_in_flight Deliveries in flight.\n"
        "# TYPE q_in_flight gauge\n"
        "q_in_flight 7\n"
        "# HELP q_age_seconds Age.\n"
        "# TYPE q_age_seconds gauge\n"
        "q_age_seconds 1.5\n"
        "# HELP q_unused_total Never recorded.\n"
        "# TYPE q_unused_total counter\n";
    EXPECT_EQ(registry.exposition(), expected);
}

TEST(MetricsExpositionTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
    struct Case {
        std::vector<double> observations;
        std::vector<std::string> buckets;  // 0.5, 1, 2.5, +Inf
        std::string sum;
        std::string count;
    };
    const std::vector<Case> cases = {
        {{}, {"0", "0", "0", "0"}, "0", "0"},
        // A value on a bound falls into that bound's bucket.
        {{0.5, 1, 2.5}, {"1", "2", "3", "3"}, "4", "3"},
        {{0.1, 0.2, 3, 100}, {"2", "2", "2", "4"}, "103.3", "4"},
        {{-1}, {"1", "1", "1", "1"}, "-1", "1"},
    };
    for (const auto& c : cases) {
        Registry registry;
        auto& family = registry.histogram("q_seconds", "Seconds.", {2.5, 0.5, 1}, {"kind"});
        for (double v : c.observations) family.with({"swap"}).observe(v);
        family.with({"swap"});
        const std::string expected =
            "# HELP q_seconds Seconds.\n# TYPE q_seconds histogram\n"
            "q_seconds_bucket{kind=\"swap\",le=\"0.5\"} " + c.buckets[0] + "\n"
            "q_seconds_bucket{kind=\"swap\",le=\"1\"} " + c.buckets[1] + "\n"
            "q_seconds_bucket{kind=\"swap\",le=\"2.5\"} " + c.buckets[2] + "\n"
            "q_seconds_bucket{kind=\"swap\",le=\"+Inf\"} " + c.buckets[3] + "\n"
            "q_seconds_sum{kind=\"swap\"} " + c.sum + "\n"
            "q_seconds_count{kind=\"swap\"} " + c.count + "\n";
        EXPECT_EQ(registry.exposition(), expected) << c.sum;
    }
}

TEST(MetricsExpositionTest, HistogramWithoutLabelsHasOnlyLe) {
    Registry registry;
    registry.histogram("q_tip_lamports", "Tip.", {1000}).get().observe(5000);
    EXPECT_EQ(registry.exposition(),
              "# HELP q_tip_lamports Tip.\n# TYPE q_tip_lamports histogram\n"
              "q_tip_lamports_bucket{le=\"1000\"} 0\nq_tip_lamports_bucket{le=\"+Inf\"} 1\n"
              "q_tip_lamports_sum 5000\nq_tip_lamports_count 1\n");
}

TEST(MetricsRegistryTest, SameNameGivesTheSameFamily) {
    Registry registry;
    registry.counter("q_total", "First.", {"a"}).with({"x"}).add();
    registry.counter("q_total", "Second.", {"a"}).with({"x"}).add();
    EXPECT_EQ(registry.counter("q_total", "", {"a"}).with({"x"}).value(), 2);
    EXPECT_EQ(registry.exposition(), "# HELP q_total First.\n# TYPE q_total counter\nq_total{a=\"x\"} 2\n");
}

TEST(MetricsRegistryTest, ConcurrentRecordingLosesNothing) {
    Registry registry;
    auto& counter = registry.counter("q_total", "Calls.", {"service"});
    auto& histogram = registry.histogram("q_seconds", "Latency.", {1}, {"service"});
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* service = t % 2 == 0 ? "rpc" : "jito";
            for (int i = 0; i < kEach; ++i) {
                counter.with({service}).add();
                histogram.with({service}).observe(0.5);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.with({"rpc"}).value() + counter.with({"jito"}).value(), kThreads * kEach);
    EXPECT_EQ(histogram.with({"rpc"}).snapshot().count, 2u * kEach);
    EXPECT_EQ(histogram.with({"jito"}).snapshot().sum, 0.5 * 2 * kEach);
}

}  // namespace
}  // namespace platform::metrics
