/*
 * Pins the event name texts and checks that write_json gives the same bytes as dumping the tree
 * from to_json. Three payloads go down both paths: a plain one with its optional members unset, a
 * full one, and an odd one with extreme numbers and awkward text. The plain payload is also
 * compared with a literal, since two paths that share a mistake would still agree.
 */
#include "common/shared_structs/checkpoint_event_struct.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace common::shared_structs::checkpoint_event_struct;

TEST(EventName, TextsAreExactAndDistinct) {
    EXPECT_EQ(display(EventName::ExecuteSwapOnExternalChain), "Execute swap on external chain");
    EXPECT_EQ(display(EventName::SwapRequested), "Swap Requested");
    EXPECT_EQ(display(EventName::CraftCreateOrAppendMerkleProofHashesBufferTransaction),
              "Craft create or append merkle proof hashes buffer transaction");
    EXPECT_EQ(display(EventName::FannedOutJitoBundleSubmission), "Fanned out jito bundle submission");
    EXPECT_EQ(display(EventName::GetHalvoraPdaAccountData), "Get Halvora PDA account data");
    EXPECT_EQ(display(EventName::DeserializingRequestAccountData), "Deserializing request account data");
    EXPECT_EQ(display(EventName::SweepRequested), "Sweep requested");
    EXPECT_EQ(display(EventName::ExecuteSweepOnExternalChain), "Execute sweep on external chain");
    EXPECT_EQ(display(EventName::DepositCompleted), "Deposit completed");
    EXPECT_EQ(static_cast<int>(EventName::DepositCompleted), 45);
    std::set<std::string_view> texts;
    // The cast works only while the enumerators run from 0 to kEventNameCount - 1 without gaps.
    // Two names sharing one text would leave the set smaller than the count.
    for (std::size_t i = 0; i < kEventNameCount; ++i) texts.insert(display(static_cast<EventName>(i)));
    EXPECT_EQ(texts.size(), kEventNameCount);
}

// The event is written member by member; the tree of the same event, dumped by nlohmann's own
// serializer (invalid UTF-8 replaced), is the reference.
TEST(CheckpointEvent, WrittenTextIsTheDumpOfItsTree) {
    MinimalIntentEngineEventAttributes attributes;
    attributes.request_account_address = "Req1111";
    attributes.intent = EventIntent::Withdrawal;
    attributes.done_by = std::string(display(MicroserviceName::QuillonService));
    attributes.employee_id = 4'000'000'000u;
    attributes.halvora_tx_hash = "0xabc";
    attributes.external_chain_id = 900;

    GenericOtelEventPayload plain;
    plain.span_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    plain.started_at_ms = 1'700'000'000'000;
    plain.name = std::string(display(EventName::SendTransaction));

    GenericOtelEventPayload full = plain;
    full.parent_span_id = "3b241101-e2bb-4255-8caf-4136c566a962";
    full.ended_at_ms = 1'700'000'000'412;
    // Quotes, a backslash, newline, tab, a control byte, DEL, a valid two-byte character and a
    // lone 0xFF, which is invalid UTF-8, all meet the escaping here. The space after \xA9 is
    // needed, because \xA9bad would be read as a single escape.
    full.error = "TX x fail due to: \"quoted\" \\ back\nslash\ttab \x01 \x7f caf\xC3\xA9 bad\xff end";
    full.is_trace_terminating = true;
    full.attributes = to_json(attributes);
    full.event_payload_publishing_source = EventPayloadPublishingSource::OtherProducer2;

    GenericOtelEventPayload odd = full;
    odd.started_at_ms = -5;
    // INT64_MIN has no positive counterpart in 64 bits, so a writer that negates before printing
    // digits would overflow on it.
    odd.ended_at_ms = INT64_MIN;
    odd.name = "plain \\ back \"slash\" \\";
    odd.span_id = "\"";
    odd.attributes = platform::json::Value::parse(R"({"n":[1.5,-0.25,1e300,null,{"k\u0000":"v"}],"":""})");

    for (const auto* payload : {&plain, &full, &odd}) {
        // Indent -1 gives the compact form. Without the replace handler, dump would throw on the
        // 0xFF byte in the error text.
        EXPECT_EQ(write_json(*payload), to_json(*payload).dump(-1, ' ', false, platform::json::Value::error_handler_t::replace));
    }
    EXPECT_EQ(write_json(plain),
              R"({"event_payload_publishing_source":"IntentEngine","span_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("parent_span_id":null,"started_at_ms":1700000000000,"ended_at_ms":0,"name":"Send transaction",)"
              R"("error":null,"is_trace_terminating":false,"attributes":null})");
}

}  // namespace
