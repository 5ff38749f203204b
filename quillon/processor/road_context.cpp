/*
 * Turns the steps of a road into checkpoint spans, log lines and endings, with the wording of a
 * step taken from one table. A report looks up its row by the step's value, builds a span that
 * runs from the shared step start time to the moment of building, and passes it to hand_over,
 * which sends it or logs the refusal. The fail_ methods put an ERROR line and a failed span in
 * front of the ending they return. Only the step start time changes after construction, so the
 * order of retakes and reports decides how long a span looks.
 */
#include "quillon/processor/road_context.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "quillon/helpers/diagnostic_event_helper.hpp"

namespace quillon::processor {

namespace event_helper = helpers::diagnostic_event_helper;

namespace {

// In the order of the steps' values, so that a step's value is its row.
constexpr auto kReportedSteps = std::to_array<ReportedStepTexts>({
    {EventName::DeserializingRequestAccountData,
     "[Event] Failed to send account data deserialization event to publisher due to: {}",
     "[Event] Failed to send failed account data deserialization event to publisher due to: {}"},
    {EventName::GetBlsSignature, "[Event] Failed to send BLS signature retrieval event to publisher due to: {}",
     "[Event] Failed to send failed BLS signature retrieval event to publisher due to: {}"},
    {EventName::GetMerkleRoot, "[Event] Failed to send merkle root retrieval event to publisher due to: {}",
     "[Event] Failed to send failed merkle root retrieval event to publisher due to: {}"},
    {EventName::VerifyIfTokenHasTransferTaxExtension,
     "[Event] Failed to send token has transfer tax extension verification event to publisher due to: {}",
     "[Event] Failed to send failed token has transfer tax extension verification event to publisher due to: {}"},
    {EventName::GetQuote, "[Event] Failed to send get quote event to publisher due to: {}",
     "[Event] Failed to send failed to get quote event to publisher due to: {}"},
    {EventName::CraftWithdrawalTransaction,
     "[Event] Failed to send request withdrawal transaction crafting event to publisher due to: {}",
     "[Event] Failed to send failed request withdrawal transaction crafting event to publisher due to: {}"},
    {EventName::CraftInvalidateRequestTransaction,
     "[Event] Failed to send claim transaction crafting event to publisher due to: {}",
     "[Event] Failed to send failed invalidate request v2 transaction crafting event to publisher due to: {}"},
    // The swap's crafting reports only its failures.
    {EventName::CraftSwapTransaction, "",
     "[Event] Failed to send failed swap transaction crafting event to publisher due to: {}"},
    {EventName::CraftSweepTransaction, "[Event] Failed to send sweep transaction crafting event to publisher due to: {}",
     "[Event] Failed to send failed sweep transaction crafting event to publisher due to: {}"},
    {EventName::SendTransaction, "[Event] Failed to send withdrawal transaction sending event to publisher due to: {}",
     "[Event] Failed to send failed withdrawal transaction sending event to publisher due to: {}"},
    {EventName::SendTransaction, "[Event] Failed to send swap transaction sending event to publisher due to: {}",
     "[Event] Failed to send failed swap transaction sending event to publisher due to: {}"},
    {EventName::SendTransaction, "[Event] Failed to send sweep transaction sending event to publisher due to: {}",
     "[Event] Failed to send failed sweep transaction sending event to publisher due to: {}"},
});
// Only the number of rows is checked here: a new step without a row stops the build, but two rows
// in swapped order would compile and report under each other's names. Quote, for example, has the
// value 4 and must stay the fifth row.
static_assert(kReportedSteps.size() == kReportedStepCount, "a reported step has no row of texts");

}  // namespace

const ReportedStepTexts& reported_step_texts(ReportedStep step) {
    // The index is not range checked, so `step` must be a named enumerator. The row has static
    // storage and the reference stays valid for the whole run.
    return kReportedSteps[static_cast<std::size_t>(step)];
}

// The request is kept by reference and has to outlive this object. Its address is decoded here,
// and a bad one is stored as an error instead of ending the call. The members are initialised in
// the order of their declaration, so time_ must stay declared before step_start_time_, which reads
// it.
RoadContext::RoadContext(const TransactionExecutionRequest& request, EventIntent intent, std::string job_span_id,
                         CheckpointEventsSender checkpoint_events_tx, platform::TimeSource time)
    : request_(request),
      request_account_(solana::Pubkey::from_base58(request.request_account_address)),
      intent_(intent),
      job_span_id_(std::move(job_span_id)),
      checkpoint_events_tx_(std::move(checkpoint_events_tx)),
      time_(std::move(time)),
      step_start_time_(time_.wall_ms()) {}

// For example, 1999 ms gives 1, and -1 ms gives -((1 + 999) / 1000) = -1, where plain division
// would give 0.
std::int64_t RoadContext::now_seconds() const {
    const std::int64_t ms = time_.wall_ms();
    // Whole seconds, rounded down also before the epoch.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

MinimalIntentEngineEventAttributes RoadContext::attributes(std::optional<std::string> external_chain_tx_hash) const {
    return event_helper::get_minimal_intent_engine_attributes(request_.request_account_address, intent_,
                                                              request_.halvora_tx_hash,
                                                              std::move(external_chain_tx_hash));
}

GenericOtelEventPayload RoadContext::step_span(EventName name, std::optional<std::string> error,
                                               const MinimalIntentEngineEventAttributes& attributes) const {
    // The end time is read here, so a step's span should be built as soon as the step is over;
    // later work done before this call would count into its length.
    auto span = event_helper::get_micro_step_otel_event_payload(job_span_id_, step_start_time_, time_.wall_ms(),
                                                                common::shared_structs::checkpoint_event_struct::display(name),
                                                                std::move(error));
    span.attributes = common::shared_structs::checkpoint_event_struct::to_json(attributes);
    return span;
}

// The channel takes lists, so the span travels as a list of one. It is moved away before the
// result is known and is not kept for a second try.
void RoadContext::hand_over(GenericOtelEventPayload span, RoadText<std::string_view> refused_text) const {
    std::vector<GenericOtelEventPayload> list;
    list.push_back(std::move(span));
    if (auto sent = checkpoint_events_tx_.send(std::move(list)); !sent) {
        spdlog::error("{}", format_road_text(refused_text, sent.error().message));
    }
}

void RoadContext::report_success(ReportedStep step, std::optional<std::string> external_chain_tx_hash) const {
    const auto& texts = reported_step_texts(step);
    hand_over(step_span(texts.name, std::nullopt, attributes(std::move(external_chain_tx_hash))),
              texts.success_hand_over_failure);
}

void RoadContext::report_failure(ReportedStep step, const std::string& message) const {
    const auto& texts = reported_step_texts(step);
    hand_over(step_span(texts.name, message, attributes()), texts.failed_hand_over_failure);
}

// The message is logged and put into the span before it is moved into the ending; moving it
// earlier would leave the report without its text.
Ending RoadContext::fail_terminal(ReportedStep step, std::string message) const {
    spdlog::error("{}", message);
    report_failure(step, message);
    return end_terminal(std::move(message));
}

Ending RoadContext::fail_retriable(ReportedStep step, std::string message) const {
    spdlog::error("{}", message);
    report_failure(step, message);
    return end_retriable(std::move(message));
}

// `cause` is used for the ending only. Nothing here adds its text to the log line or the span, so
// the caller has to have put it into `message`.
Ending RoadContext::fail_by_code(ReportedStep step, const platform::Error& cause, std::string message) const {
    spdlog::error("{}", message);
    report_failure(step, message);
    return end_by_code(cause, std::move(message));
}

}  // namespace quillon::processor
