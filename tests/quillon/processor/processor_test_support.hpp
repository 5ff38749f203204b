#pragma once

// Shared set-up of the processor tests: a checkpoint channel whose spans the test reads, a clock
// the test moves, and request account bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime.hpp"
#include "platform/time_source.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/recording_publisher.hpp"
#include "tests/support/log_capture.hpp"

namespace processor_test {

using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using EventList = std::vector<GenericOtelEventPayload>;

// The checkpoint event channel as the processor sees it, and what reached it.
struct Checkpoints {
    std::pair<platform::Channel<EventList>::Sender, platform::Channel<EventList>::Receiver> channel =
        platform::Channel<EventList>::create();

    const platform::Channel<EventList>::Sender& sender() const { return channel.first; }
    void close() { channel.second.close(); }

    // Every span sent so far, each of which must have gone alone in its list.
    EventList spans() {
        EventList out;
        for (auto& list : channel.second.try_recv_many(10000)) {
            EXPECT_EQ(list.size(), 1u) << "a step span goes alone";
            for (auto& span : list) out.push_back(std::move(span));
        }
        return out;
    }
};

// The completion messages `publisher` recorded, in order; each went with the routing key "900"
// and without awaiting the broker, as the roads and the sending client publish them.
inline std::vector<std::string> completion_bodies(const fakes::RecordingPublisher& publisher) {
    std::vector<std::string> bodies;
    for (const auto& publication : publisher.publications()) {
        EXPECT_EQ(publication.routing_key, "900");
        EXPECT_EQ(publication.confirmation, common::clients::Confirmation::not_awaited);
        bodies.push_back(publication.body);
    }
    return bodies;
}

// A clock the test sets; the processor reads it for step start times and the expiry rule.
// Real monotonic time and pauses, with the wall time read from `wall`.
inline platform::TimeSource wall_time(platform::WallNow wall, platform::Pause pause = &platform::sleep_for) {
    return platform::TimeSource(std::move(wall), &platform::MonotonicClock::now, std::move(pause));
}

struct TestClock {
    std::shared_ptr<std::int64_t> now_ms = std::make_shared<std::int64_t>(1'700'000'000'000);
    platform::WallNow function() const {
        return [now = now_ms] { return *now; };
    }
    platform::TimeSource time_source() const { return wall_time(function()); }
    void set(std::int64_t ms) const { *now_ms = ms; }
    std::int64_t seconds() const { return *now_ms / 1000; }
};

inline void put_byte(platform::Bytes& data, std::size_t offset, std::uint8_t value) {
    if (offset < data.size()) data[offset] = value;
}

inline void put_i64(platform::Bytes& data, std::size_t offset, std::int64_t value) {
    if (offset + 8 > data.size()) return;
    for (int i = 0; i < 8; ++i) data[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

inline void put_text(platform::Bytes& data, std::size_t offset, std::string_view text) {
    for (std::size_t i = 0; i < text.size() && offset + i < data.size(); ++i) {
        data[offset + i] = static_cast<std::uint8_t>(text[i]);
    }
}

// Request account bytes: `size` bytes, the kind byte, the status byte of the swap and withdrawal
// layouts (offset 8) and valid-till (offset 176), wherever the size has room for them.
inline platform::Bytes request_account(std::size_t size, std::uint8_t kind, std::uint8_t status, std::int64_t valid_till) {
    platform::Bytes data(size, 0);
    put_byte(data, 0, kind);
    put_byte(data, 8, status);
    put_i64(data, 176, valid_till);
    return data;
}

inline std::int64_t read_valid_till(const platform::Bytes& data) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | data.at(176 + i);
    return static_cast<std::int64_t>(value);
}

// A deposit account: 504 bytes unless told, kind 0, the sweep status at offset 236.
inline platform::Bytes deposit_account(std::uint8_t sweep_status, std::size_t size = 504, std::uint8_t kind = 0) {
    platform::Bytes data(size, 0);
    put_byte(data, 0, kind);
    put_byte(data, 236, sweep_status);
    return data;
}

// Warning and error lines, in order: what the processor reports beside spans.
inline std::vector<std::pair<spdlog::level::level_enum, std::string>> warnings_and_errors(
    const test_support::LogCapture& logs) {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
    for (auto& entry : logs.entries()) {
        if (entry.level >= spdlog::level::warn) out.emplace_back(entry.level, entry.text);
    }
    return out;
}

// Checks how a road ended short of a landing: a terminal outcome or a retriable failure, its
// reason or error text (whole, or beginning with `text` when the rest comes from the fake) and
// whether that text is also an ERROR line of its own, whole. Gives the text ("" when the kind of
// end is wrong).
inline std::string expect_road_end(const quillon::processor::ProcessResult& result, bool terminal,
                                   const std::string& text, bool text_is_prefix, bool logged,
                                   const test_support::LogCapture& logs) {
    std::string actual;
    if (terminal) {
        if (!result) {
            ADD_FAILURE() << "retriable: " << result.error().message;
            return {};
        }
        EXPECT_TRUE(result->is_trace_terminating);
        EXPECT_FALSE(result->external_chain_tx_hash);
        EXPECT_TRUE(result->termination_reason);
        actual = result->termination_reason.value_or("");
    } else {
        if (result) {
            ADD_FAILURE() << "outcome: " << result->termination_reason.value_or("success");
            return {};
        }
        actual = result.error().message;
    }
    if (text_is_prefix) {
        EXPECT_TRUE(actual.starts_with(text)) << actual;
        EXPECT_GT(actual.size(), text.size());
    } else {
        EXPECT_EQ(actual, text);
    }
    bool logged_whole = false;
    for (const auto& line : logs.entries()) logged_whole |= line.level == spdlog::level::err && line.text == actual;
    EXPECT_EQ(logged_whole, logged) << actual;
    return actual;
}

// Checks the failure code a row of a road's outcome table names as what decided its end: the
// one verdict agrees with the end, and a retriable failure carries that code. A terminal outcome
// carries no code; its agreement with the verdict is what shows there.
inline void expect_decided_by(const quillon::processor::ProcessResult& result, bool terminal,
                              std::optional<platform::ErrorCode> code) {
    if (!code) return;
    EXPECT_EQ(quillon::processor::ends_request_for_good(*code), terminal) << platform::to_string(*code);
    if (!terminal && !result) {
        EXPECT_EQ(result.error().code, *code) << platform::to_string(result.error().code) << ": "
                                              << result.error().message;
    }
}

// How many transactions the network refused as longer than a packet, in every call of every
// endpoint (simulations, sends and bundles alike).
inline std::size_t oversized_transactions_received(const fakes::FakeNetwork& net) {
    std::size_t count = 0;
    for (const auto& call : net.calls()) {
        for (const auto& transaction : call.transactions) {
            count += transaction.fault == fakes::TransactionFault::too_large ? 1 : 0;
        }
    }
    return count;
}

}  // namespace processor_test
