/*
 * Checks how one queue delivery is processed, settled with the broker and reported as trace spans,
 * and how the starter runs such deliveries side by side. Harness calls the processing on the
 * test's own thread with fake services and a real checkpoint channel, while Journal notes each
 * broker step together with the number of spans sent by then. A finished request is acknowledged
 * before its spans go out; a retriable failure sends its job span, pauses, republishes and then
 * acknowledges. The starter tests hold tasks at a known point, in processing or in a pause, before
 * they count or stop them.
 */
#include "quillon/runtime/delivery_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <ostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "quillon/runtime/request_log_name.hpp"
#include "solana/pubkey.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using quillon::CheckpointEventsChannel;
using quillon::processor::ExecutionOutcome;
using quillon::runtime::DeliveryServices;
using quillon::runtime::DeliverySettlement;
using quillon::runtime::DeliveryTaskStarter;
using quillon::runtime::process_delivery_in_background;
using quillon::runtime::SpawnThread;
using quillon::runtime::TransactionExecutionRequest;
using quillon::runtime::TransactionExecutionRequestType;
using Spans = std::vector<GenericOtelEventPayload>;

// Everything that happened to one delivery, in order: "ack", "reject", "republish", "pause" (the
// back-off before a republish).
struct Journal {
    // Starter tests write steps from task threads while the test thread reads them, so those
    // readers take this lock too.
    std::mutex mutex;
    std::vector<std::string> steps;
    // Spans already handed to the checkpoint channel when each step happened.
    std::vector<std::size_t> spans_sent_before;

    // Both vectors grow under one lock, so entry i of one belongs to entry i of the other.
    void record(std::string step, std::size_t sent) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        spans_sent_before.push_back(sent);
    }
};

// Stands in for the broker side of one delivery. A call is journaled before its configured failure
// is returned, so a failed acknowledgement still shows up as a step.
class FakeSettlement final : public DeliverySettlement {
public:
    // The callback is asked at the moment of each ack or reject, which is how a test sees whether
    // spans had gone out before it.
    FakeSettlement(Journal& journal, std::function<std::size_t()> spans_sent, bool ack_fails = false,
                   bool reject_fails = false)
        : journal_(journal), spans_sent_(std::move(spans_sent)), ack_fails_(ack_fails), reject_fails_(reject_fails) {}

    platform::Status ack() override {
        journal_.record("ack", spans_sent_());
        if (ack_fails_) return platform::fail_internal("channel 1 is closed");
        return {};
    }
    platform::Status reject_with_requeue() override {
        journal_.record("reject", spans_sent_());
        if (reject_fails_) return platform::fail_internal("connection reset");
        return {};
    }

private:
    // Held by reference: the settlement moves into the task, and the test reads the journal after
    // the settlement is gone.
    Journal& journal_;
    std::function<std::size_t()> spans_sent_;
    bool ack_fails_;
    bool reject_fails_;
};

// Each kind gets the same address and hash, so the expected root span id is "ReqAddr111" followed
// by the kind's suffix.
TransactionExecutionRequest request_of(TransactionExecutionRequestType type) {
    TransactionExecutionRequest request;
    request.type = type;
    request.request_account_data = {2, 0, 7};
    request.request_account_address = "ReqAddr111";
    request.halvora_tx_hash = "0xfeed";
    // A fixed time in the past, which tells the root span's start (taken from the request) from
    // the job span's start (taken from the clock).
    request.absolute_start_time_ms = 1700000000123;
    return request;
}

// One delivery task run against a checkpoint channel whose receiver the test keeps.
struct Harness {
    // Members are initialised in the order they are declared, and that order is needed: the
    // receiver is moved out of the channel and the services take its sender, so the channel comes
    // first. The journal's mutex makes the harness immovable, which the lambdas capturing its
    // address rely on.
    Journal journal;
    std::pair<CheckpointEventsChannel::Sender, CheckpointEventsChannel::Receiver> channel =
        CheckpointEventsChannel::create();
    // Optional so that a test can destroy the receiver, and with it close the channel, while the
    // sender lives on.
    std::optional<CheckpointEventsChannel::Receiver> receiver{std::move(channel.second)};
    DeliveryServices services{{}, {}, channel.first};
    std::vector<Spans> received;
    // The job span id handed to processing on each run, to be matched against the span reported
    // later.
    std::vector<std::string> job_span_ids_seen;
    std::vector<std::string> republished;
    // Grows in step with the republished bodies: entry i holds the signatures announced with body
    // i.
    std::vector<std::vector<std::string>> republished_announced;
    // The back-off pauses asked for, taken at once.
    std::vector<std::chrono::nanoseconds> pauses;
    // Read through the harness when a republish happens, whereas the two settlement flags below
    // are copied into the settlement by run(). All three therefore have to be set before run().
    bool republish_fails = false;
    bool ack_fails = false;
    bool reject_fails = false;

    explicit Harness(platform::Result<ExecutionOutcome> outcome) {
        // The outcome is captured by copy and returned on every run. A test that needs another
        // behaviour replaces this function before it runs the delivery.
        services.process = [this, outcome](const TransactionExecutionRequest&, const std::string& job_span_id, std::stop_token) {
            job_span_ids_seen.push_back(job_span_id);
            return outcome;
        };
        services.republish = [this](std::string_view body, std::span<const std::string> announced) -> platform::Status {
            journal.record("republish", spans_sent());
            // The body and the signatures arrive as views, so they are copied here to outlive the
            // call.
            republished.emplace_back(body);
            republished_announced.emplace_back(announced.begin(), announced.end());
            if (republish_fails) return platform::fail_internal("[AmqpPublisherClient] Failed to publish message to amqp due to: NOT_FOUND");
            return {};
        };
        // The clocks are real but the pause is not: it is noted and returns at once, so a back-off
        // of 30 seconds costs the test nothing.
        services.time = platform::TimeSource(&platform::now_ms, &platform::MonotonicClock::now,
                                             [this](std::chrono::nanoseconds duration, std::stop_token) {
                                                 journal.record("pause", spans_sent());
                                                 pauses.push_back(duration);
                                                 // True means the pause ran its full length; false
                                                 // would mean that a stop cut it short.
                                                 return true;
                                             });
    }

    // Moves what the channel holds into `received` and counts the spans seen so far.
    std::size_t spans_sent() {
        // After a test has closed the channel there is nothing to drain, and the count covers only
        // what was received before.
        if (receiver) {
            for (auto& list : receiver->try_recv_many(1000)) received.push_back(std::move(list));
        }
        // Counts spans, not lists: a terminal outcome sends one list that holds two spans and so
        // counts as 2. The lists themselves stay in `received` for later checks.
        std::size_t count = 0;
        for (const auto& list : received) count += list.size();
        return count;
    }

    // Returns once the delivery is settled, so tests can look at the journal without waiting. Each
    // run needs a new settlement because the task takes ownership of it, but the services are
    // reused, and the back-off therefore carries over from one run to the next.
    void run(const TransactionExecutionRequest& request) {
        auto settlement = std::make_unique<FakeSettlement>(journal, [this] { return spans_sent(); }, ack_fails, reject_fails);
        process_delivery_in_background(request, std::move(settlement), services);
        // Collects the spans sent after the last settlement step; for a finished request that is
        // all of them.
        spans_sent();
    }
};

// A request that was carried out: it has a signature and is not terminal, so its trace stays open.
ExecutionOutcome landed(std::string signature) { return {std::move(signature), false, std::nullopt, std::nullopt}; }
// A request that ends without a signature. The reason becomes the root span's error; without one,
// the root closes with no error.
ExecutionOutcome terminal(std::optional<std::string> reason) {
    return {std::nullopt, true, std::move(reason), std::nullopt};
}

// The suffix does double duty: added to the request address it gives the root span id, and it also
// names the test instance.
struct KindCase {
    TransactionExecutionRequestType type;
    std::string root_id_suffix;
    std::string root_name;
    std::string job_name;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the suffix for a failing
// parameter in place of its raw bytes.
void PrintTo(const KindCase& kind, std::ostream* out) { *out << kind.root_id_suffix; }

class DeliveryTaskByKind : public ::testing::TestWithParam<KindCase> {};

// A terminal outcome closes both spans, so one run shows every name and identity of a kind.
TEST_P(DeliveryTaskByKind, TerminalOutcomeIsAcknowledgedThenClosesJobAndRoot) {
    const KindCase& kind = GetParam();
    Harness harness(terminal("Request expired"));
    test_support::LogCapture log;
    const auto request = request_of(kind.type);
    // Taken just before the run, so that the job's start can be bounded from below although the
    // clock is real.
    const std::int64_t before = platform::now_ms();
    harness.run(request);

    EXPECT_EQ(harness.journal.steps, (std::vector<std::string>{"ack"}));
    EXPECT_EQ(harness.journal.spans_sent_before, (std::vector<std::size_t>{0})) << "acknowledged before any span";
    EXPECT_TRUE(log.contains(spdlog::level::info, "Successfully ACK message from intent execution queue"));
    ASSERT_EQ(harness.received.size(), 1u) << "job and root go in one list";
    ASSERT_EQ(harness.received[0].size(), 2u);
    const auto& job = harness.received[0][0];
    const auto& root = harness.received[0][1];
    const std::string root_id = "ReqAddr111" + kind.root_id_suffix;

    ASSERT_EQ(harness.job_span_ids_seen.size(), 1u);
    EXPECT_EQ(job.span_id, harness.job_span_ids_seen[0]) << "processing runs under the job span";
    EXPECT_EQ(job.span_id.size(), 36u);
    EXPECT_EQ(job.parent_span_id, root_id);
    EXPECT_EQ(job.name, kind.job_name);
    // The comparisons allow equality because the whole run can fit into one millisecond.
    EXPECT_GE(job.started_at_ms, before);
    EXPECT_GE(job.ended_at_ms, job.started_at_ms);
    EXPECT_FALSE(job.error.has_value());
    EXPECT_FALSE(job.is_trace_terminating);

    EXPECT_EQ(root.span_id, root_id);
    EXPECT_FALSE(root.parent_span_id.has_value());
    EXPECT_EQ(root.name, kind.root_name);
    // The root span begins when the request began, not when this delivery was picked up, so it
    // also covers time spent in the queue and in earlier deliveries.
    EXPECT_EQ(root.started_at_ms, 1700000000123);
    EXPECT_GE(root.ended_at_ms, job.ended_at_ms);
    EXPECT_EQ(root.error, "Request expired");
    EXPECT_TRUE(root.is_trace_terminating);
    ASSERT_TRUE(root.attributes.has_value());
    EXPECT_EQ((*root.attributes)["request_account_address"], "ReqAddr111");
    EXPECT_EQ((*root.attributes)["halvora_tx_hash"], "0xfeed");
    // The key is present but null, because a terminal outcome has no signature to put there.
    EXPECT_TRUE((*root.attributes)["external_chain_tx_hash"].is_null());
    EXPECT_EQ(job.attributes, root.attributes);
}

// The names are compared in full, so any change of wording or letter case in a span name shows up
// here. Note that a claim's job is named as an invalidation. The suffixes serve as instance names,
// which GoogleTest requires to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeliveryTaskByKind,
    ::testing::Values(
        KindCase{TransactionExecutionRequestType::Swap, "swap", "Swap Requested", "Execute swap on external chain"},
        KindCase{TransactionExecutionRequestType::Withdrawal, "withdrawal", "Withdrawal Requested",
                 "Execute withdrawal on external chain"},
        KindCase{TransactionExecutionRequestType::Claim, "claim", "Claim Requested",
                 "Execute invalidation on external chain"},
        KindCase{TransactionExecutionRequestType::Sweep, "sweep", "Sweep requested",
                 "Execute sweep on external chain"}),
    [](const auto& info) { return info.param.root_id_suffix; });

TEST(DeliveryTask, SuccessIsAcknowledgedAndSendsOnlyTheJobWithTheSignature) {
    Harness harness(landed("5igSig"));
    harness.run(request_of(TransactionExecutionRequestType::Withdrawal));

    EXPECT_EQ(harness.journal.steps, (std::vector<std::string>{"ack"}));
    EXPECT_EQ(harness.journal.spans_sent_before, (std::vector<std::size_t>{0}));
    ASSERT_EQ(harness.received.size(), 1u);
    ASSERT_EQ(harness.received[0].size(), 1u) << "the trace stays open: no root span";
    const auto& job = harness.received[0][0];
    // The job points to a root that has not been sent yet. That works because the root id is built
    // from the request alone, so whoever closes the trace later arrives at the same id.
    EXPECT_EQ(job.parent_span_id, "ReqAddr111withdrawal");
    EXPECT_FALSE(job.error.has_value());
    EXPECT_FALSE(job.is_trace_terminating);
    ASSERT_TRUE(job.attributes.has_value());
    EXPECT_EQ((*job.attributes)["external_chain_tx_hash"], "5igSig");
    EXPECT_TRUE(harness.republished.empty());
}

TEST(DeliveryTask, TerminalOutcomeWithoutReasonClosesTheRootWithoutError) {
    Harness harness(terminal(std::nullopt));
    harness.run(request_of(TransactionExecutionRequestType::Claim));
    ASSERT_EQ(harness.received.size(), 1u);
    ASSERT_EQ(harness.received[0].size(), 2u);
    EXPECT_FALSE(harness.received[0][1].error.has_value());
    EXPECT_TRUE(harness.received[0][1].is_trace_terminating);
}

TEST(DeliveryTask, RetriableFailureReportsTheJobThenRepublishesTheRequestThenAcknowledges) {
    Harness harness(platform::fail_internal("Failed to get quote due to: 503"));
    test_support::LogCapture log;
    auto request = request_of(TransactionExecutionRequestType::Swap);
    // A value set only here, so that the comparison of the republished body also shows the
    // slippage setting being carried along.
    request.user_slippage_settings = -3;
    harness.run(request);

    // One text serves both the log line and the job span's error: a fixed introduction followed by
    // the cause that processing returned.
    const std::string text = "Failed to process intent execution message from queue due to: Failed to get quote due to: 503";
    EXPECT_TRUE(log.contains(spdlog::level::err, "error_message=" + text));
    EXPECT_EQ(harness.journal.steps, (std::vector<std::string>{"pause", "republish", "ack"}));
    // The count is already 1 at the pause, so the failure is reported before the wait and not held
    // back by it.
    EXPECT_EQ(harness.journal.spans_sent_before, (std::vector<std::size_t>{1, 1, 1})) << "the job span goes out first";
    EXPECT_EQ(harness.pauses, (std::vector<std::chrono::nanoseconds>{1s})) << "the first failure waits a second";
    ASSERT_EQ(harness.received.size(), 1u);
    ASSERT_EQ(harness.received[0].size(), 1u) << "no root span: the request is not finished";
    EXPECT_EQ(harness.received[0][0].error, text);
    EXPECT_FALSE(harness.received[0][0].is_trace_terminating);
    EXPECT_TRUE((*harness.received[0][0].attributes)["external_chain_tx_hash"].is_null());
    ASSERT_EQ(harness.republished.size(), 1u);
    // The republished body equals the request written out afresh, so the next delivery reads the
    // same request.
    EXPECT_EQ(harness.republished[0], common::transaction_execution_struct::write_json(request));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Successfully republished intent execution payload to the back of the queue"));
}

// A failure thrown on a delivery's path (by its processing, or by the start of its thread) makes
// the delivery a retriable failure: logged, reported on its job span, republished, acknowledged,
// instead of ending the process from a detached thread.
TEST(DeliveryTask, AFailureThrownOnTheDeliveryPathIsARetriableFailure) {
    // Turns any throwing action into a process function. The return after the call only satisfies
    // the return type, since each action passed in throws.
    const auto throwing = [](std::function<void()> fail) {
        return [fail](const TransactionExecutionRequest&, const std::string&, std::stop_token) -> platform::Result<ExecutionOutcome> {
            fail();
            return landed("never");
        };
    };
    // Runs one delivery through a real starter and waits until it is settled. The services are
    // copied here, so a case has to replace the process function before calling this.
    const auto start_in_task = [](Harness& harness, const TransactionExecutionRequest& request, SpawnThread spawn) {
        DeliveryTaskStarter starter(std::make_shared<const DeliveryServices>(harness.services), 2, std::move(spawn));
        starter.start(request, std::make_unique<FakeSettlement>(harness.journal, [&harness] { return harness.spans_sent(); }));
        // A failed start is settled before start() returns; a started task is awaited here.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (starter.running() > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(starter.running(), 0u);
        // Settling drains the channel from the task's thread into the unlocked `received`, so this
        // last drain has to wait until no task is running.
        harness.spans_sent();
    };
    struct Case {
        const char* name;
        std::function<void(Harness&, const TransactionExecutionRequest&)> run;
        // Only a beginning, because the rest may come from the standard library or the system: the
        // words after "thread: " differ between platforms.
        std::string cause;  // the start of the failure's cause
        std::vector<std::string> steps;
    };
    // A task's failure waits out the back-off like any other; a task that never started is settled
    // at once, on the consume loop's thread, which must not wait.
    const std::vector<std::string> backed_off = {"pause", "republish", "ack"};
    const std::vector<std::string> at_once = {"republish", "ack"};
    const std::vector<Case> cases = {
        {"processing throws",
         [&](Harness& harness, const TransactionExecutionRequest& request) {
             harness.services.process = throwing([] { throw std::runtime_error("format broke"); });
             harness.run(request);
         },
         "Processing the request threw: format broke", backed_off},
        {"processing throws something else",
         [&](Harness& harness, const TransactionExecutionRequest& request) {
             // An int is no std::exception and has no message, so the cause stops after "threw".
             harness.services.process = throwing([] { throw 7; });
             harness.run(request);
         },
         "Processing the request threw", backed_off},
        {"processing throws on a task's thread",
         [&](Harness& harness, const TransactionExecutionRequest& request) {
             // On a detached thread an exception that got out would end the whole process, so it
             // has to be caught inside the task.
             harness.services.process = throwing([] { throw std::bad_alloc(); });
             start_in_task(harness, request, &quillon::runtime::spawn_detached_thread);
         },
         "Processing the request threw: std::bad_alloc", backed_off},
        {"the task's thread cannot start",
         [&](Harness& harness, const TransactionExecutionRequest& request) {
             // The spawner throws instead of running the body, so processing does not start and
             // the failure is settled inside start().
             start_in_task(harness, request, [](std::function<void()>) {
                 throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
             });
         },
         "Starting the delivery task threw: thread: ", at_once},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // None of the cases gets to this outcome: three replace the process function, and in the
        // last the task does not start.
        Harness harness(landed("unused"));
        test_support::LogCapture log;
        const auto request = request_of(TransactionExecutionRequestType::Withdrawal);
        c.run(harness, request);

        const std::string text = "Failed to process intent execution message from queue due to: " + c.cause;
        // The line names its request in front of its words.
        bool logged = false;
        // Other lines may be logged around it, so it is enough that one error line matches. The
        // check on `named` comes before its use because a line may carry no request name.
        for (const auto& line : log.entries()) {
            const auto named = quillon::runtime::read_request_log_name(line.text);
            logged |= line.level == spdlog::level::err && named && named->name.address == request.request_account_address &&
                      named->name.kind == "withdrawal" && named->words.starts_with("error_message=" + text);
        }
        EXPECT_TRUE(logged);
        EXPECT_EQ(harness.journal.steps, c.steps);
        ASSERT_EQ(harness.received.size(), 1u);
        ASSERT_EQ(harness.received[0].size(), 1u);
        ASSERT_TRUE(harness.received[0][0].error);
        EXPECT_TRUE(harness.received[0][0].error->starts_with(text)) << *harness.received[0][0].error;
        ASSERT_EQ(harness.republished.size(), 1u);
        EXPECT_EQ(harness.republished[0], common::transaction_execution_struct::write_json(request));
    }
}

// An acknowledgement here would lose the request, since no new copy reached the queue. Rejecting
// with requeue leaves the original message with the broker.
TEST(DeliveryTask, FailedRepublishRejectsWithRequeueAndNeverAcknowledges) {
    Harness harness(platform::fail_internal("Transaction failed due to: blockhash not found"));
    harness.republish_fails = true;
    test_support::LogCapture log;
    harness.run(request_of(TransactionExecutionRequestType::Withdrawal));

    EXPECT_EQ(harness.journal.steps, (std::vector<std::string>{"pause", "republish", "reject"}));
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to publish intent execution payload back to the end of the queue due to: "
                             "[AmqpPublisherClient] Failed to publish message to amqp due to: NOT_FOUND. Nacking "
                             "message from the queue"));
    EXPECT_FALSE(log.contains("Successfully republished"));
}

// The back-off the deliveries of one process share: it grows while retriable failures follow one
// another and starts again after a request is carried out; a terminal outcome changes nothing.
TEST(DeliveryTask, BackOffBeforeARepublishGrowsWithFailuresInARowAndStartsAgainAfterASuccess) {
    using std::chrono::nanoseconds;
    const platform::Result<ExecutionOutcome> failure = platform::fail_internal("Failed to craft request withdrawal transaction");
    struct Case {
        const char* name;
        std::vector<platform::Result<ExecutionOutcome>> outcomes;
        std::vector<nanoseconds> pauses;
    };
    // The pause doubles from one second and is capped at 30: after 16s comes 30s, not 32s. In the
    // second case three failures wait 1s, 2s and 4s, the success resets the row, and the next two
    // wait 1s and 2s. In the third the terminal outcome adds no pause and resets nothing, so the
    // failure after it waits 4s.
    const std::vector<Case> cases = {
        {"failures in a row", std::vector(8, failure), {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        {"a success in between", {failure, failure, failure, landed("sig"), failure, failure}, {1s, 2s, 4s, 1s, 2s}},
        {"a terminal outcome in between", {failure, failure, terminal("expired"), failure}, {1s, 2s, 4s}},
    };
    for (const auto& c : cases) {
        // A new harness for each case starts the back-off at one second again; within a case all
        // runs share it.
        Harness harness(failure);
        std::size_t next = 0;
        // Hands out the outcomes one per run, in order; at() throws if processing is called more
        // often than the case lists.
        harness.services.process = [&](const TransactionExecutionRequest&, const std::string&, std::stop_token) {
            return c.outcomes.at(next++);
        };
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) harness.run(request_of(TransactionExecutionRequestType::Claim));
        EXPECT_EQ(harness.pauses, c.pauses) << c.name;
        // Only failures pause, so equal counts mean that each failure was republished once and
        // that no success or terminal outcome was.
        EXPECT_EQ(harness.republished.size(), c.pauses.size()) << c.name << ": every failure is republished after its pause";
    }
}

TEST(DeliveryTask, AStopDuringTheBackOffLeavesTheDeliveryUnsettledAndNothingRepublished) {
    Harness harness(platform::fail_internal("Failed to get signatures from bls signature service"));
    std::stop_source stop;
    // Stops the task from within its own pause, so the stop arrives during the wait on every run,
    // with no timing involved.
    harness.services.time = platform::TimeSource(&platform::now_ms, &platform::MonotonicClock::now,
                                                 [&](std::chrono::nanoseconds, std::stop_token token) {
                                                     // The zero is a filler; this test does not look at
                                                     // the span counts.
                                                     harness.journal.record("pause", 0);
                                                     stop.request_stop();  // told to stop while the delivery waits
                                                     // Returns false once the token sees the stop, which
                                                     // also shows that the token given to the delivery
                                                     // reaches its pause.
                                                     return !token.stop_requested();
                                                 });
    test_support::LogCapture log;
    auto settlement = std::make_unique<FakeSettlement>(harness.journal, [] { return std::size_t{0}; });
    // Called directly because Harness::run passes no stop token.
    process_delivery_in_background(request_of(TransactionExecutionRequestType::Withdrawal), std::move(settlement),
                                   harness.services, stop.get_token());
    harness.spans_sent();

    EXPECT_EQ(harness.journal.steps, (std::vector<std::string>{"pause"})) << "neither republished nor settled";
    EXPECT_TRUE(harness.republished.empty());
    // The job span is sent before the pause, so a stop during the wait does not lose the report of
    // the failure.
    ASSERT_EQ(harness.received.size(), 1u) << "the failed delivery's job span still goes out";
    EXPECT_TRUE(harness.received[0][0].error.has_value());
    EXPECT_TRUE(log.contains(spdlog::level::info, "the message stays unacknowledged"));
}

// Each case names the error line that must be logged and a success line that must not be, along
// with the broker steps expected.
struct SettlementFailureCase {
    const char* name;
    platform::Result<ExecutionOutcome> outcome;
    bool republish_fails;
    bool ack_fails;
    bool reject_fails;
    std::string error_line;
    std::string absent_line;
    std::vector<std::string> steps;
};

void PrintTo(const SettlementFailureCase& c, std::ostream* out) { *out << c.name; }

class DeliveryTaskSettlementFailure : public ::testing::TestWithParam<SettlementFailureCase> {};

// A broker operation that fails is logged; the spans still go out and nothing is retried.
TEST_P(DeliveryTaskSettlementFailure, IsLoggedAndTheSpansStillGoOut) {
    const auto& c = GetParam();
    Harness harness(c.outcome);
    harness.republish_fails = c.republish_fails;
    harness.ack_fails = c.ack_fails;
    harness.reject_fails = c.reject_fails;
    test_support::LogCapture log;
    harness.run(request_of(TransactionExecutionRequestType::Sweep));

    EXPECT_TRUE(log.contains(spdlog::level::err, c.error_line)) << c.name;
    // After a republish whose acknowledgement fails, "Successfully republished" is absent although
    // the publish went through: that line is logged only when the acknowledgement succeeds too.
    EXPECT_FALSE(log.contains(c.absent_line)) << c.name;
    EXPECT_EQ(harness.journal.steps, c.steps) << c.name;
    // One list in each case: a failed ack or reject neither holds back the spans nor sends them
    // twice.
    EXPECT_EQ(harness.received.size(), 1u) << c.name;
}

// The third case forbids the bare word "Successfully", which rules out the acknowledge line and
// the republish line together.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryTaskSettlementFailure,
    ::testing::Values(
        SettlementFailureCase{"ack after success", landed("sig"), false, true, false,
                              "Failed to ACK message from intent execution queue due to: channel 1 is closed",
                              "Successfully ACK", {"ack"}},
        SettlementFailureCase{"ack after republish", platform::fail_internal("x"), false, true, false,
                              "Failed to ACK message from intent execution queue due to: channel 1 is closed",
                              "Successfully republished", {"pause", "republish", "ack"}},
        SettlementFailureCase{"reject after failed republish", platform::fail_internal("x"), true, false, true,
                              "Failed to NACK message from intent execution queue due to: connection reset",
                              "Successfully", {"pause", "republish", "reject"}}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest does not accept spaces in instance names, so "ack after success" becomes
        // "ack_after_success".
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

TEST(DeliveryTask, ClosedCheckpointChannelIsLoggedAndTheDeliveryIsSettledAsUsual) {
    struct Case {
        platform::Result<ExecutionOutcome> outcome;
        std::string line;
        std::vector<std::string> steps;
    };
    // A finished request and a failed one log different lines for the same closed channel, and the
    // broker steps are the same as with an open one.
    const std::vector<Case> cases = {
        {landed("sig"), "[Event] Failed to send executed intent event to publisher due to: channel closed", {"ack"}},
        {terminal("done"), "[Event] Failed to send executed intent event to publisher due to: channel closed", {"ack"}},
        {platform::fail_internal("x"), "[Event] Failed to send failed intent execution event to publisher due to: channel closed",
         {"pause", "republish", "ack"}},
    };
    for (const auto& c : cases) {
        Harness harness(c.outcome);
        // Harness::spans_sent checks for the missing receiver, so the journal goes on working
        // after this.
        harness.receiver.reset();  // closes the channel
        test_support::LogCapture log;
        harness.run(request_of(TransactionExecutionRequestType::Swap));
        EXPECT_TRUE(log.contains(spdlog::level::err, c.line)) << c.line;
        EXPECT_EQ(harness.journal.steps, c.steps) << c.line;
    }
}

// The job id is new for each delivery, while the root id comes from the address and the kind.
// Repeated deliveries of one request therefore gather under a single root with an unchanged start
// time.
TEST(DeliveryTask, EveryDeliveryOfARequestGetsANewJobUnderTheSameRoot) {
    Harness harness(terminal("r"));
    const auto request = request_of(TransactionExecutionRequestType::Swap);
    harness.run(request);
    harness.run(request);
    ASSERT_EQ(harness.received.size(), 2u);
    EXPECT_NE(harness.received[0][0].span_id, harness.received[1][0].span_id);
    EXPECT_EQ(harness.received[0][1].span_id, harness.received[1][1].span_id);
    EXPECT_EQ(harness.received[1][1].started_at_ms, request.absolute_start_time_ms);
}

TEST(DeliveryTask, RepublishedRequestIsPersistentAndOtherwiseBare) {
    const auto properties = quillon::runtime::republish_properties();
    // In AMQP, delivery mode 2 marks a message as persistent, so a durable queue keeps it over a
    // broker restart.
    EXPECT_EQ(properties.delivery_mode, 2);
    // With nothing announced there is no header table at all, not an empty one.
    EXPECT_FALSE(properties.headers || properties.content_type || properties.expiration || properties.message_id ||
                 properties.priority || properties.timestamp);
}

// The announced signatures ride in one header, the newest kept; reading it back keeps only
// signatures, whatever else the header holds.
TEST(DeliveryTask, AnnouncedSignaturesRideInOneHeader) {
    using quillon::runtime::announced_signatures_of;
    using quillon::runtime::kAnnouncedSignaturesHeader;
    using quillon::runtime::kMaxAnnouncedSignatures;
    using quillon::runtime::republish_properties;
    // Builds a well-formed signature text by filling all its bytes with one value; different fills
    // give different texts.
    const auto signature = [](std::uint8_t fill) {
        solana::Signature made;
        made.bytes.fill(fill);
        return made.to_base58();
    };
    const std::vector<std::string> two = {signature(1), signature(2)};
    const auto properties = republish_properties(two);
    EXPECT_EQ(properties.delivery_mode, 2);
    ASSERT_TRUE(properties.headers);
    EXPECT_EQ(properties.headers->size(), 1u);
    EXPECT_EQ(announced_signatures_of(*properties.headers), two);

    std::vector<std::string> many;
    // Makes three signatures more than the header keeps. The counter is a single byte, so the loop
    // ends only while the limit plus three stays below 255.
    for (std::uint8_t i = 1; i <= kMaxAnnouncedSignatures + 3; ++i) many.push_back(signature(i));
    // The first three, which are the oldest, are dropped and the rest keep their order.
    EXPECT_EQ(announced_signatures_of(*republish_properties(many).headers),
              std::vector<std::string>(many.end() - kMaxAnnouncedSignatures, many.end()));

    const std::string header(kAnnouncedSignaturesHeader);
    struct Case {
        const char* what;
        common::amqp::FieldTable headers;
        std::vector<std::string> read;
    };
    const std::vector<Case> cases = {
        {"no header", {}, {}},
        {"a header of another kind", {{header, std::int64_t{5}}}, {}},
        {"pieces that are no signatures", {{header, "x,," + two[0] + ",not base58 0OIl," + two[1] + ","}}, two},
        {"an empty header", {{header, std::string()}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(announced_signatures_of(c.headers), c.read) << c.what;
}

// Processing adds what it announces to the signatures the delivery carried in; a republish
// carries them all on.
TEST(DeliveryTask, ARepublishCarriesTheAnnouncedSignaturesOn) {
    Harness harness(platform::fail_internal("Jito bundle did not land"));
    // Takes the request by non-const reference, unlike the other fakes: what processing appends
    // here is what the republish later carries.
    harness.services.process = [](TransactionExecutionRequest& request, const std::string&, std::stop_token)
        -> platform::Result<ExecutionOutcome> {
        request.announced_signatures.push_back("announced-now");
        return platform::fail_internal("Jito bundle did not land");
    };
    auto request = request_of(TransactionExecutionRequestType::Withdrawal);
    request.announced_signatures = {"announced-before"};
    harness.run(request);
    ASSERT_EQ(harness.republished_announced.size(), 1u);
    EXPECT_EQ(harness.republished_announced[0], (std::vector<std::string>{"announced-before", "announced-now"}));
    // The caller's request lacks "announced-now", yet the two bodies are equal, so the new
    // signature travels beside the body and not in it.
    EXPECT_EQ(harness.republished[0], common::transaction_execution_struct::write_json(request));
}

// A settlement that lets its task end only when the test says so.
class GatedSettlement final : public DeliverySettlement {
public:
    // Only counts acknowledgements. What holds a task back in the test below is the shared future
    // that its processing waits on.
    explicit GatedSettlement(std::atomic<int>& settled) : settled_(settled) {}
    platform::Status ack() override {
        ++settled_;
        return {};
    }
    platform::Status reject_with_requeue() override { return {}; }

private:
    std::atomic<int>& settled_;
};

// The same bound holds on the starter's own pool of threads and on threads spawned for it.
TEST(DeliveryTaskStarter, TasksRunBesideTheCallerAndNoMoreThanTheLimitAtOnce) {
    for (const bool own_pool : {true, false}) {
        SCOPED_TRACE(own_pool ? "the starter's pool" : "a thread spawned per task");
        std::promise<void> release;
        // Shared because several tasks wait on the one release; a plain future can be waited on by
        // a single owner.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> processing = 0;
        std::atomic<int> settled = 0;
        auto [sender, receiver] = CheckpointEventsChannel::create();
        // The republish function stays empty, since every request lands and none is sent back.
        auto services = std::make_shared<DeliveryServices>(DeliveryServices{{}, {}, sender});
        services->process = [&](const TransactionExecutionRequest&, const std::string&, std::stop_token) -> platform::Result<ExecutionOutcome> {
            ++processing;
            released.wait();
            return landed("sig");
        };
        // Spawned threads are joined before the test ends: a detached one could still be ending
        // while the test process exits.
        std::mutex threads_mutex;
        std::vector<std::thread> threads;
        SpawnThread spawn;
        // An empty spawn function makes the starter use its own pool.
        if (!own_pool) {
            spawn = [&](std::function<void()> body) {
                // The third start runs on another thread, so the spawner can be called from two
                // threads and the vector needs the lock.
                std::lock_guard lock(threads_mutex);
                threads.emplace_back(std::move(body));
            };
        }
        {
            // The inner scope destroys the starter before the spawned threads are joined below.
            DeliveryTaskStarter starter(services, 2, spawn);
            starter.start(request_of(TransactionExecutionRequestType::Swap), std::make_unique<GatedSettlement>(settled));
            starter.start(request_of(TransactionExecutionRequestType::Swap), std::make_unique<GatedSettlement>(settled));
            EXPECT_EQ(starter.running(), 2u) << "start returns while the tasks are still processing";

            // Runs on its own thread because start() blocks while the limit is reached; called
            // directly, it would keep the test from ever releasing the tasks.
            auto third = std::async(std::launch::async, [&] {
                starter.start(request_of(TransactionExecutionRequestType::Swap), std::make_unique<GatedSettlement>(settled));
            });
            // A timeout is the expected result: it shows that start() is still waiting for a slot.
            EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "a third task would exceed the limit";
            // Frees the two waiting tasks. Once a slot opens, the third start returns, and its
            // task passes the already released wait without stopping.
            release.set_value();
            EXPECT_EQ(third.wait_for(10s), std::future_status::ready);
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            // Both conditions are needed, because a task acknowledges before the starter counts it
            // as ended.
            while ((settled.load() < 3 || starter.running() > 0) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_EQ(settled.load(), 3);
            EXPECT_EQ(processing.load(), 3);
            EXPECT_EQ(starter.running(), 0u);
        }
        std::lock_guard lock(threads_mutex);
        for (auto& thread : threads) thread.join();
    }
}

using test_support::eventually;

// Services under which a claim fails and any other request lands; every back-off pause reaches
// the horizon, so a failed delivery waits until the stop.
struct ClaimsFailUntilStopped {
    std::pair<CheckpointEventsChannel::Sender, CheckpointEventsChannel::Receiver> channel =
        CheckpointEventsChannel::create();
    std::shared_ptr<DeliveryServices> services = std::make_shared<DeliveryServices>(DeliveryServices{{}, {}, channel.first});
    std::atomic<int> republished = 0;
    // The one second is the horizon. The first back-off is exactly that long, so it already parks
    // the task.
    fakes::VirtualPauses pauses{1s};

    ClaimsFailUntilStopped() {
        services->process = [](const TransactionExecutionRequest& request, const std::string&, std::stop_token) -> platform::Result<ExecutionOutcome> {
            // The kind of request picks the outcome, so one set of services can serve a failing
            // delivery and succeeding ones together.
            if (request.type == TransactionExecutionRequestType::Claim) return platform::fail_internal("Failed to craft claim");
            return landed("sig");
        };
        services->republish = [this](std::string_view, std::span<const std::string>) -> platform::Status {
            // Counted only so that tests can show it stays at zero: a parked delivery must not be
            // republished.
            ++republished;
            return {};
        };
        services->time = pauses.time_source();
    }
};

// A failed delivery waiting out its back-off holds its task (and so its prefetch slot) while other
// deliveries start and settle beside it; the starter's stop ends the wait at once, with the
// delivery left to the broker.
TEST(DeliveryTaskStarter, ADeliveryWaitingToBeRepublishedBlocksNoOtherAndAStopEndsItsWait) {
    ClaimsFailUntilStopped world;
    auto& pauses = world.pauses;
    // Three slots leave two free beside the waiting delivery.
    DeliveryTaskStarter starter(world.services, 3);
    Journal failed;
    Journal carried_out;
    const auto no_spans = [] { return std::size_t{0}; };

    starter.start(request_of(TransactionExecutionRequestType::Claim), std::make_unique<FakeSettlement>(failed, no_spans));
    // Waits until the delivery is really in its pause; otherwise the later deliveries might settle
    // before it had begun to wait.
    ASSERT_TRUE(pauses.wait_parked(1, 10s)) << "the failed delivery never waited";
    for (int i = 0; i < 2; ++i) {
        starter.start(request_of(TransactionExecutionRequestType::Withdrawal),
                      std::make_unique<FakeSettlement>(carried_out, no_spans));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(carried_out.mutex);
        return carried_out.steps.size() == 2;
    })) << "the other deliveries did not settle while one waited";
    EXPECT_EQ(carried_out.steps, (std::vector<std::string>{"ack", "ack"}));
    // The two settled tasks have left the count, and the waiting one still holds its slot.
    ASSERT_TRUE(eventually([&] { return starter.running() == 1; }));

    starter.stop();
    ASSERT_TRUE(eventually([&] { return starter.running() == 0; })) << "the stop did not end the wait";
    // Just one pause was asked for, the failed delivery's first back-off; the deliveries that
    // landed asked for none.
    EXPECT_EQ(pauses.asked(), (std::vector<std::chrono::nanoseconds>{1s}));
    EXPECT_EQ(world.republished.load(), 0);
    std::lock_guard lock(failed.mutex);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(failed.steps.empty()) << "the waiting delivery was settled: " << failed.steps.front();
}

// Destroying the starter ends the back-off wait of a failed delivery, leaving the delivery to the
// broker, and returns only once that task has ended: no task runs on after the starter.
TEST(DeliveryTaskStarter, DestructionEndsTheTasksAndWaitsForThem) {
    ClaimsFailUntilStopped world;
    test_support::LogCapture log;
    Journal failed;
    {
        // The services, the log capture and the journal are declared outside this scope, so they
        // outlive the starter and its task.
        DeliveryTaskStarter starter(world.services, 3);
        starter.start(request_of(TransactionExecutionRequestType::Claim),
                      std::make_unique<FakeSettlement>(failed, [] { return std::size_t{0}; }));
        ASSERT_TRUE(world.pauses.wait_parked(1, 10s)) << "the failed delivery never waited";
    }
    // Looked up without polling: the task logs this line as it ends, so it is already there if the
    // destructor waited for the task.
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Stopped before republishing intent execution payload; the message stays unacknowledged"))
        << "the starter went before its task ended";
    EXPECT_EQ(world.republished.load(), 0);
    std::lock_guard lock(failed.mutex);
    EXPECT_TRUE(failed.steps.empty());
}

// Processing waits on the task's stop too (a swap waiting out the process-wide back-off between its
// attempts): the starter's stop ends that wait at once, and the delivery is neither acknowledged
// nor republished, so the broker hands it out again instead of losing it.
TEST(DeliveryTaskStarter, AStopEndsAWaitInsideProcessingAndLeavesTheDeliveryToTheBroker) {
    ClaimsFailUntilStopped world;
    std::atomic<int> waits_cut = 0;
    // Replaced before the starter is made, so no task thread can be reading the function while it
    // changes.
    world.services->process = [&world, &waits_cut](const TransactionExecutionRequest&, const std::string&,
                                                   std::stop_token stop) -> platform::Result<ExecutionOutcome> {
        // The wait uses the task's own stop token. A false result means the stop came first, and
        // it is returned as an ordinary retriable failure.
        if (!world.services->time.pause(30s, stop)) {
            ++waits_cut;
            return platform::fail_internal("Swap attempts stopped before the next attempt");
        }
        return landed("sig");
    };
    test_support::LogCapture log;
    Journal delivery;
    DeliveryTaskStarter starter(world.services, 3);
    starter.start(request_of(TransactionExecutionRequestType::Swap),
                  std::make_unique<FakeSettlement>(delivery, [] { return std::size_t{0}; }));
    ASSERT_TRUE(world.pauses.wait_parked(1, 10s)) << "processing never waited";

    starter.stop();
    ASSERT_TRUE(eventually([&] { return starter.running() == 0; })) << "the stop did not reach the wait in processing";
    EXPECT_EQ(waits_cut.load(), 1);
    // The 1s pause is asked for after the stop and ends at once as well. This is what keeps the
    // failure from being republished or acknowledged.
    EXPECT_EQ(world.pauses.asked(), (std::vector<std::chrono::nanoseconds>{30s, 1s}))
        << "the wait in processing, then the republish's back-off, both cut short";
    EXPECT_EQ(world.republished.load(), 0);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Stopped before republishing intent execution payload; the message stays unacknowledged"));
    std::lock_guard lock(delivery.mutex);
    EXPECT_TRUE(delivery.steps.empty()) << "the delivery was settled: " << delivery.steps.front();
}

}  // namespace
