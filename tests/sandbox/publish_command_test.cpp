// `quillon_sandbox publish`: the JSON requests of a file reach the intake exchange as a producer's
// would, with the broker URL taken from a file or the environment and never from the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/process.hpp"

#ifndef QUILLON_SANDBOX_BINARY
#error "QUILLON_SANDBOX_BINARY must name the sandbox tool"
#endif

namespace {

using namespace std::chrono_literals;

// Runs the tool four times against one exchange: two runs that have a broker URL and must publish
// both elements of the file, and two that must exit with status 2. The queue is read only after
// all four have finished.
TEST(SandboxPublish, PublishesEachRequestOfTheFileWithTheBrokerUrlFromAFileOrTheEnvironment) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    broker_tools::Probe probe(url);
    const std::string exchange = cleanup.new_exchange("publish-ex");
    const std::string queue = cleanup.new_queue("publish-q");
    probe.declare_exchange(exchange, "direct");
    probe.declare_queue(queue, false);
    // A direct exchange delivers on an exact key match, so a message reaches this queue only if
    // the tool published it with routing key "900".
    probe.bind(queue, exchange, "900");

    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("sandbox-publish-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto requests = dir / "requests.json";
    const auto url_file = dir / "broker-url";
    // One object and one plain string, to cover both kinds of element. The unnamed stream closes
    // at the end of the statement, so the content is on disk before the tool starts.
    std::ofstream(requests) << R"([{"type":"Sweep","request_account_address":"A"}, "not a request"])";
    // The trailing newline is part of the case: the run that reads this file must still connect.
    std::ofstream(url_file) << url << "\n";
    // The URL carries the broker password, so only the owner may read or write the file.
    std::filesystem::permissions(url_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto from_environment = test_support::run_process(
        QUILLON_SANDBOX_BINARY, {"publish", requests.string()},
        {{"INTENT_EXECUTION_AMQP_URL", url}, {"INTENT_EXECUTION_EXCHANGE", exchange}}, 60s);
    const auto from_file = test_support::run_process(
        QUILLON_SANDBOX_BINARY, {"publish", "--broker-url-file", url_file.string(), "--exchange", exchange,
                                 requests.string()},
        {}, 60s);
    // The URL is no command-line value: a flag for it is refused, and nothing is published.
    const auto on_the_command_line = test_support::run_process(
        QUILLON_SANDBOX_BINARY, {"publish", "--broker-url", url, "--exchange", exchange, requests.string()}, {}, 60s);
    const auto without_url = test_support::run_process(
        QUILLON_SANDBOX_BINARY, {"publish", "--exchange", exchange, requests.string()}, {}, 60s);
    // Removed before the first assertion on the runs, so that a failing ASSERT cannot leave the
    // files behind.
    std::filesystem::remove_all(dir);

    for (const auto* run : {&from_environment, &from_file}) {
        EXPECT_EQ(run->exit_status, 0) << run->err;
        EXPECT_EQ(run->out, "Published 2 requests to exchange \"" + exchange + "\" (routing key \"900\")\n");
        EXPECT_EQ(run->out.find(broker_tools::password_of(url)), std::string::npos);
    }
    EXPECT_EQ(on_the_command_line.exit_status, 2);
    EXPECT_EQ(without_url.exit_status, 2);
    EXPECT_NE(without_url.err.find("INTENT_EXECUTION_AMQP_URL is not set"), std::string::npos) << without_url.err;

    // Two successful runs of two elements each give 4 messages. The ASSERT stops the test here if
    // they did not arrive, before the loop takes them off the queue.
    ASSERT_EQ(probe.message_count_reaching(queue, 4), 4u);
    for (int copy = 0; copy < 2; ++copy) {
        // Messages come off the queue in the order they were published, so each run's object comes
        // before its string.
        const auto request = probe.get_waiting(queue);
        const auto verbatim = probe.get_waiting(queue);
        ASSERT_TRUE(request && verbatim);
        // The keys come back in alphabetical order although the file has "type" first: the object
        // is parsed and written out again, not copied as text.
        EXPECT_EQ(request->body, R"({"request_account_address":"A","type":"Sweep"})");
        EXPECT_EQ(verbatim->body, "not a request") << "a string element is published as it stands";
        EXPECT_EQ(request->delivery_mode, 2) << "persistent, as a producer's request";
        EXPECT_EQ(request->routing_key, "900");
    }
}

}  // namespace
