/*
 * Drives the intake consume loop with scripted deliveries instead of a broker and checks what it
 * logs, acknowledges, hands on and returns. The loop gets two callables: one yields the next
 * delivery, an error or the end of the stream, and the other takes each parsed request together
 * with its settlement. The loop runs inside the test's own call and returns once the stream has
 * ended, so results are read straight afterwards. Settlement objects write their tallies into a
 * struct owned by the test, which therefore has to outlive them.
 */
#include "quillon/runtime/intake_consume_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace {

using quillon::runtime::DeliverySettlement;
using quillon::runtime::IntakeDelivery;
using quillon::runtime::run_intake_consume_loop;
using quillon::runtime::TransactionExecutionRequest;
using quillon::runtime::TransactionExecutionRequestType;

// Kept apart from the settlement objects because those are handed over by unique_ptr and destroyed
// during the run, while the tallies are read after it.
struct Settlements {
    int acks = 0;
    int rejects = 0;
};

class CountingSettlement final : public DeliverySettlement {
public:
    CountingSettlement(Settlements& counts, bool ack_fails) : counts_(counts), ack_fails_(ack_fails) {}
    platform::Status ack() override {
        // Counted before the failure is returned, so the tally means attempts, not successes.
        ++counts_.acks;
        if (ack_fails_) return platform::fail_internal("the consumer's channel is closed");
        return {};
    }
    platform::Status reject_with_requeue() override {
        ++counts_.rejects;
        return {};
    }

private:
    Settlements& counts_;
    bool ack_fails_;
};

using Item = std::optional<platform::Result<IntakeDelivery>>;

// A scripted stream: each item a body or an error, then the end.
struct ScriptedStream {
    Settlements settlements;
    std::deque<std::variant<std::string, platform::Error>> script;
    // Copied into each settlement when next() builds it, so it has to be set before the loop
    // starts.
    bool ack_fails = false;

    // The outer optional tells the end of the stream from an item, and the inner Result tells an
    // error from a delivery. An error entry does not end the script: the following call goes on to
    // the next entry or reports the end.
    Item next() {
        if (script.empty()) return std::nullopt;
        // Moved out before pop_front, which destroys the front element; a reference to it would
        // dangle.
        auto entry = std::move(script.front());
        script.pop_front();
        if (auto* error = std::get_if<platform::Error>(&entry)) return std::unexpected(*error);
        const auto& body = std::get<std::string>(entry);
        return IntakeDelivery{platform::Bytes(body.begin(), body.end()),
                              std::make_unique<CountingSettlement>(settlements, ack_fails)};
    }
};

// Closes the JSON object but does not open it: a test puts the brace, the type and a trailing
// comma in front.
const std::string kRequestTail =
    R"("request_account_data":[1,2],"request_account_address":"Addr9","absolute_start_time_ms":5})";

TEST(IntakeConsumeLoop, UndecodableBodiesAreLoggedAndAcknowledgedNeverProcessed) {
    // In order: an empty body, text that is not JSON, a type that is not accepted, a missing
    // request_account_data, and a complete object with text after it.
    const std::vector<std::string> bodies = {
        "",
        "not json",
        R"({"type":"Bridge",)" + kRequestTail,
        R"({"type":"Swap","request_account_address":"Addr9","absolute_start_time_ms":5})",
        R"({"type":"Swap",)" + kRequestTail + " trailing",
    };
    for (const auto& body : bodies) {
        // A new stream and log for each body, so the count of one and the log lines belong to that
        // body alone.
        ScriptedStream stream;
        stream.script.push_back(body);
        test_support::LogCapture log;
        int started = 0;
        run_intake_consume_loop([&] { return stream.next(); },
                                [&](TransactionExecutionRequest, std::unique_ptr<DeliverySettlement>) { ++started; });
        EXPECT_EQ(started, 0) << body;
        EXPECT_EQ(stream.settlements.acks, 1) << body;
        EXPECT_EQ(stream.settlements.rejects, 0) << body;
        EXPECT_TRUE(log.contains(spdlog::level::info, "Received message from intent execution queue")) << body;
        EXPECT_TRUE(log.contains(spdlog::level::err,
                                 "Failed to deserialize TransactionExecutionRequest struct from amqp payload due to: "))
            << body;
    }
}

// The stream drops a body over the request cap without holding it and hands over its declared
// size: such a delivery is logged and acknowledged like any body that is no request, and the
// request after it is processed.
TEST(IntakeConsumeLoop, ADroppedBodyOverTheCapIsLoggedAndAcknowledgedAndTheNextIsProcessed) {
    Settlements settlements;
    std::deque<IntakeDelivery> items;
    // The body is empty, so the size can only come from the third member: 50 << 20 is 52,428,800,
    // the number in the log line expected below.
    items.push_back(IntakeDelivery{{}, std::make_unique<CountingSettlement>(settlements, false), 50u << 20});
    const std::string request = R"({"type":"Claim",)" + kRequestTail;
    items.push_back(IntakeDelivery{platform::Bytes(request.begin(), request.end()),
                                   std::make_unique<CountingSettlement>(settlements, false), request.size()});
    test_support::LogCapture log;
    int started = 0;
    run_intake_consume_loop(
        [&]() -> Item {
            if (items.empty()) return std::nullopt;
            auto item = std::move(items.front());
            items.pop_front();
            return item;
        },
        [&](TransactionExecutionRequest, std::unique_ptr<DeliverySettlement>) { ++started; });
    EXPECT_EQ(started, 1);
    // The one acknowledgement is the dropped body's. The handler lets the Claim's settlement go
    // unused, so a second one would mean that the loop had settled a parsed request itself.
    EXPECT_EQ(settlements.acks, 1);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to deserialize TransactionExecutionRequest struct from amqp payload due to: "
                             "message body of 52428800 bytes is larger than the 1048576 bytes a request may have"));
}

// The signatures a delivery's headers carried reach its task with the request; its body says
// nothing of them.
TEST(IntakeConsumeLoop, TheAnnouncedSignaturesOfADeliveryGoWithItsRequest) {
    Settlements settlements;
    const std::string body = R"({"type":"Withdrawal",)" + kRequestTail;
    std::optional<IntakeDelivery> item(IntakeDelivery{platform::Bytes(body.begin(), body.end()),
                                                      std::make_unique<CountingSettlement>(settlements, false),
                                                      body.size(), {"first", "second"}});
    std::vector<std::string> announced;
    run_intake_consume_loop(
        [&]() -> Item {
            if (!item) return std::nullopt;
            Item next(std::move(*item));
            // Moving out of an optional leaves it engaged. Without the reset, the next call would
            // hand out the emptied delivery again and the stream would never end.
            item.reset();
            return next;
        },
        [&](TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement>) {
            announced = request.announced_signatures;
        });
    EXPECT_EQ(announced, (std::vector<std::string>{"first", "second"}));
}

TEST(IntakeConsumeLoop, AFailedAcknowledgementOfAnUndecodableBodyIsLoggedAndTheLoopGoesOn) {
    ScriptedStream stream;
    stream.ack_fails = true;
    // Both settlements would fail to acknowledge, but only the first body, which does not parse,
    // is acknowledged by the loop.
    stream.script = {std::string("{"), R"({"type":"Claim",)" + kRequestTail};
    test_support::LogCapture log;
    int started = 0;
    run_intake_consume_loop([&] { return stream.next(); },
                            [&](TransactionExecutionRequest, std::unique_ptr<DeliverySettlement>) { ++started; });
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to ACK intent execution payload for failed payload deserialisation due to: "
                             "the consumer's channel is closed"));
    EXPECT_EQ(started, 1);
}

TEST(IntakeConsumeLoop, ParsedRequestsGoToTheirOwnTaskWithTheirSettlementInStreamOrder) {
    ScriptedStream stream;
    stream.script = {R"({"type":"Withdrawal","unknown_key":[1],)" + kRequestTail,
                     R"({"type":"Sweep","halvora_tx_hash":"h",)" + kRequestTail};
    std::vector<TransactionExecutionRequest> started;
    run_intake_consume_loop([&] { return stream.next(); },
                            [&](TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement> settlement) {
                                // A failed ASSERT returns from this lambda only and the loop
                                // carries on; the request is then not stored, so the size check
                                // below fails too.
                                ASSERT_NE(settlement, nullptr);
                                started.push_back(std::move(request));
                            });
    // An ASSERT because the lines below index both elements.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].type, TransactionExecutionRequestType::Withdrawal);
    EXPECT_EQ(started[0].request_account_data, (platform::Bytes{1, 2}));
    EXPECT_EQ(started[1].type, TransactionExecutionRequestType::Sweep);
    EXPECT_EQ(started[1].halvora_tx_hash, "h");
    EXPECT_EQ(stream.settlements.acks, 0) << "settling a parsed request is the task's business";
}

TEST(IntakeConsumeLoop, ReturnsTheStreamsLastErrorAsTheCauseOfItsEnd) {
    ScriptedStream stream;
    // The error is the only entry, so the call after it reports the end of the stream.
    stream.script = {platform::Error("CONNECTION_FORCED - closed via management plugin", platform::ErrorCode::internal)};
    test_support::LogCapture log;
    const auto cause = run_intake_consume_loop([&] { return stream.next(); },
                                               [](TransactionExecutionRequest, std::unique_ptr<DeliverySettlement>) {});
    EXPECT_EQ(cause.message, "CONNECTION_FORCED - closed via management plugin");
    // Exactly one line: returning the error as the cause must not log it a second time.
    EXPECT_EQ(log.count("Failed to consume message from intent execution queue due to: "
                        "CONNECTION_FORCED - closed via management plugin"),
              1u);
}

TEST(IntakeConsumeLoop, AStreamEndingWithoutAnErrorWasCancelledByTheBroker) {
    ScriptedStream stream;
    // The script is empty, so the first call already reports the end and the loop has no stream
    // error to return; the message comes from the loop itself.
    const auto cause = run_intake_consume_loop([&] { return stream.next(); },
                                               [](TransactionExecutionRequest, std::unique_ptr<DeliverySettlement>) {});
    EXPECT_EQ(cause.message, "the broker cancelled the consumer");
}

}  // namespace
