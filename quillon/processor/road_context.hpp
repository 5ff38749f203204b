#pragma once

// What every step of a road shares within one call: the request, the road's intent, the step
// start time and the reporting of steps as checkpoint spans under the job span.
//
// A reported step ends with one span handed to the checkpoint channel, alone in its list. The
// hand-over never waits and its failure never changes the road: it is logged with the step's own
// text and the span is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/time_source.hpp"
#include "quillon/checkpoint_events_channel.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/road_text.hpp"
#include "solana/pubkey.hpp"

namespace quillon::processor {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::EventName;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::checkpoint_event_struct::MinimalIntentEngineEventAttributes;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;

// The steps that report a span, by road where the wording differs.
enum class ReportedStep : std::uint8_t {
    RequestAccount,      // all roads
    Signature,           // withdrawal, claim, swap
    MerkleRoot,          // withdrawal, claim
    TransferFeeCheck,    // swap
    Quote,               // swap
    WithdrawalCrafting,
    ClaimCrafting,
    SwapCrafting,        // failed span only
    SweepCrafting,
    WithdrawalSend,
    SwapSend,
    SweepSend,  // the last step: a new one goes after it and is named in kReportedStepCount
};
inline constexpr std::size_t kReportedStepCount = static_cast<std::size_t>(ReportedStep::SweepSend) + 1;

struct ReportedStepTexts {
    EventName name;
    // Logged at ERROR when the channel refuses the step's success span, or its failed span; the
    // placeholder is the channel's error text.
    RoadText<std::string_view> success_hand_over_failure;
    RoadText<std::string_view> failed_hand_over_failure;
};

const ReportedStepTexts& reported_step_texts(ReportedStep step);

class RoadContext {
public:
    // Takes the step start time: the start of the call.
    RoadContext(const TransactionExecutionRequest& request, EventIntent intent, std::string job_span_id,
                CheckpointEventsSender checkpoint_events_tx, platform::TimeSource time = {});

    const TransactionExecutionRequest& request() const { return request_; }
    // The request's account address, decoded once for the call, or the decoding error when the
    // text is no address. Each road reports that error at its own step and with its own text.
    const platform::Result<solana::Pubkey>& request_account() const { return request_account_; }
    EventIntent intent() const { return intent_; }
    const std::string& job_span_id() const { return job_span_id_; }

    // The step start time is kept for the call and taken again only at a road's retake points, so
    // steps between two retake points share it.
    void retake_start_time() { step_start_time_ = time_.wall_ms(); }
    std::int64_t step_start_time() const { return step_start_time_; }
    // Whole seconds since the Unix epoch, read anew: the expiry rule's "now".
    std::int64_t now_seconds() const;

    // The request's address, the road's intent, its Halvora hash, and the signature where a send
    // step reports one.
    MinimalIntentEngineEventAttributes attributes(std::optional<std::string> external_chain_tx_hash = std::nullopt) const;

    // A closed step span under the job span, started at the step start time, carrying `attributes`.
    GenericOtelEventPayload step_span(EventName name, std::optional<std::string> error,
                                      const MinimalIntentEngineEventAttributes& attributes) const;

    // Hands the step's success span over; a refused hand-over is only logged.
    void report_success(ReportedStep step, std::optional<std::string> external_chain_tx_hash = std::nullopt) const;
    // Hands the step's failed span, with `message` as its error, over; nothing is logged but a
    // refused hand-over.
    void report_failure(ReportedStep step, const std::string& message) const;

    // The usual failed step: `message` logged at ERROR as the whole line, the failed span, and the
    // call ended terminal or retriable with `message`.
    Ending fail_terminal(ReportedStep step, std::string message) const;
    Ending fail_retriable(ReportedStep step, std::string message) const;
    // The same, ended terminal or retriable as the code of `cause` decides.
    Ending fail_by_code(ReportedStep step, const platform::Error& cause, std::string message) const;

    // Hands any span over alone; a refused hand-over logs `refused_text` at ERROR with the
    // channel's error text in its placeholder.
    void hand_over(GenericOtelEventPayload span, RoadText<std::string_view> refused_text) const;

private:

    const TransactionExecutionRequest& request_;
    platform::Result<solana::Pubkey> request_account_;
    EventIntent intent_;
    std::string job_span_id_;
    CheckpointEventsSender checkpoint_events_tx_;
    platform::TimeSource time_;
    std::int64_t step_start_time_;
};

}  // namespace quillon::processor
