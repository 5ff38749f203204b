#include "quillon/helpers/diagnostic_event_helper.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace common::shared_structs::checkpoint_event_struct;
using namespace quillon::helpers::diagnostic_event_helper;

TEST(SpanBuilders, RootSpanIdentityIsStableAndUsesTheDisplayForm) {
    const auto first = get_root_otel_event_payload("Addr", EventIntent::Withdrawal, 123, "Withdrawal Requested");
    const auto again = get_root_otel_event_payload("Addr", EventIntent::Withdrawal, 456, "Withdrawal Requested");
    EXPECT_EQ(first.span_id, "Addrwithdrawal");
    EXPECT_EQ(again.span_id, first.span_id);
    EXPECT_EQ(write_json(first),
              R"({"event_payload_publishing_source":"IntentEngine","span_id":"Addrwithdrawal","parent_span_id":null,)"
              R"("started_at_ms":123,"ended_at_ms":0,"name":"Withdrawal Requested","error":null,)"
              R"("is_trace_terminating":false,"attributes":null})");
}

TEST(SpanBuilders, JobSpanIsChildOfRootAndStartsAtTheGivenTime) {
    const auto job =
        get_job_otel_event_payload("Addr", "job-1", "Execute swap on external chain", EventIntent::Swap, 1'700'000'000'123);
    EXPECT_EQ(job.span_id, "job-1");
    EXPECT_EQ(job.parent_span_id, "Addrswap");
    EXPECT_EQ(job.started_at_ms, 1'700'000'000'123);
    EXPECT_EQ(job.ended_at_ms, 0);
    EXPECT_FALSE(job.error || job.attributes || job.is_trace_terminating);
}

TEST(SpanBuilders, StepSpansHaveFreshV4IdentitiesAndTheGivenTimes) {
    const auto a = get_micro_step_otel_event_payload("job-1", 5, 1'700'000'000'456, "Get quote", std::nullopt);
    const auto b = get_micro_step_otel_event_payload("job-1", 5, 1'700'000'000'456, "Get quote", std::string("quote failed"));
    EXPECT_NE(a.span_id, b.span_id);
    for (const auto& span : {a, b}) {
        ASSERT_EQ(span.span_id.size(), 36u);
        for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(span.span_id[i], '-') << span.span_id;
        EXPECT_EQ(span.span_id[14], '4') << span.span_id;
        EXPECT_EQ(span.parent_span_id, "job-1");
        EXPECT_EQ(span.started_at_ms, 5);
        EXPECT_EQ(span.ended_at_ms, 1'700'000'000'456);
    }
    EXPECT_FALSE(a.error);
    EXPECT_EQ(b.error, "quote failed");
    EXPECT_NE(write_json(b).find(R"("name":"Get quote","error":"quote failed","is_trace_terminating":false)"),
              std::string::npos);
}

TEST(SpanBuilders, AttributesCarryTheConstantsAndTheJsonIntent) {
    const auto attributes = get_minimal_intent_engine_attributes("Addr", EventIntent::Withdrawal, "0xh", std::nullopt);
    auto span = get_root_otel_event_payload("Addr", EventIntent::Withdrawal, 1, "Withdrawal Requested");
    span.ended_at_ms = 2;
    span.error = "expired\n\"now\"";
    span.is_trace_terminating = true;
    span.attributes = to_json(attributes);
    EXPECT_EQ(write_json(span),
              R"({"event_payload_publishing_source":"IntentEngine","span_id":"Addrwithdrawal","parent_span_id":null,)"
              R"("started_at_ms":1,"ended_at_ms":2,"name":"Withdrawal Requested","error":"expired\n\"now\"",)"
              R"("is_trace_terminating":true,"attributes":{"request_account_address":"Addr","intent":"Withdrawal",)"
              R"("done_by":"quillon-service","employee_id":2,"halvora_tx_hash":"0xh","external_chain_tx_hash":null,)"
              R"("external_chain_id":900}})");
    for (auto intent : {EventIntent::Swap, EventIntent::Claim, EventIntent::Sweep}) {
        const auto a = get_minimal_intent_engine_attributes("A", intent, std::nullopt, "sig");
        EXPECT_EQ(a.done_by, "quillon-service");
        EXPECT_EQ(a.employee_id, 2u);
        EXPECT_EQ(a.external_chain_id, 900u);
        EXPECT_EQ(a.external_chain_tx_hash, "sig");
    }
}

TEST(SpanBuilders, ErrorTextThatIsNotUtf8IsWrittenWithoutThrowing) {
    const auto span = get_micro_step_otel_event_payload("p", 1, 2, "Get quote", std::string("mint \xff\xfe invalid"));
    const auto text = write_json(span);
    EXPECT_NE(text.find("mint \xEF\xBF\xBD\xEF\xBF\xBD invalid"), std::string::npos) << text;
}

}  // namespace
