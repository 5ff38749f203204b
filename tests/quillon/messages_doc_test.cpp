// docs/MESSAGES.md against the code: every example there is read or written by the service's own
// readers and writers, so the document cannot drift from the formats.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/shared_struct.hpp"
#include "common/shared_structs/bridge_program_pda.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "onchain/request_accounts.hpp"
#include "quillon/helpers/diagnostic_event_helper.hpp"
#include "quillon/processor/shared_steps.hpp"

#ifndef QUILLON_SOURCE_DIR
#error "QUILLON_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace requests = common::transaction_execution_struct;
namespace events = common::shared_structs::checkpoint_event_struct;
using requests::TransactionExecutionRequestType;
using Ordered = nlohmann::ordered_json;

// The examples of the document by name: the JSON block after each "<!-- example: NAME -->".
std::map<std::string, std::string> examples() {
    std::ifstream file(std::string(QUILLON_SOURCE_DIR) + "/docs/MESSAGES.md");
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::string text = buffer.str();
    std::map<std::string, std::string> found;
    const std::string marker = "<!-- example: ";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const auto name_end = text.find(" -->\n```json\n", at);
        const std::string name = text.substr(at + marker.size(), name_end - at - marker.size());
        const auto body = name_end + std::string(" -->\n```json\n").size();
        found[name] = text.substr(body, text.find("\n```", body) - body);
    }
    return found;
}

requests::TransactionExecutionRequest read(const std::string& body) {
    auto request = requests::read_transaction_execution_request(body);
    EXPECT_TRUE(request) << request.error().message;
    return request ? *request : requests::TransactionExecutionRequest{};
}

TEST(MessagesDoc, EveryRequestExampleIsReadAsItsKindWithAccountDataOfItsLayout) {
    const auto docs = examples();
    struct Case {
        std::string name;
        TransactionExecutionRequestType type;
    };
    for (const auto& c : {Case{"swap", TransactionExecutionRequestType::Swap},
                          Case{"withdrawal", TransactionExecutionRequestType::Withdrawal},
                          Case{"claim", TransactionExecutionRequestType::Claim},
                          Case{"sweep", TransactionExecutionRequestType::Sweep}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(docs.contains(c.name));
        const auto request = read(docs.at(c.name));
        EXPECT_EQ(request.type, c.type);
        const auto& data = request.request_account_data;
        switch (c.type) {
            case TransactionExecutionRequestType::Swap:
                EXPECT_TRUE(onchain::SwapRequest::decode(data));
                EXPECT_TRUE(request.user_slippage_settings) << "a swap needs the user's slippage";
                break;
            case TransactionExecutionRequestType::Withdrawal:
            case TransactionExecutionRequestType::Claim: {
                const auto withdrawal = onchain::WithdrawalRequest::decode(data);
                ASSERT_TRUE(withdrawal);
                EXPECT_TRUE(withdrawal->external_token_address_as_string());
                break;
            }
            case TransactionExecutionRequestType::Sweep:
                EXPECT_TRUE(onchain::BridgeDepositRequestAccount::decode(data));
                ASSERT_TRUE(request.deserialized_execution_data);
                EXPECT_TRUE(common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(
                    *request.deserialized_execution_data));
                break;
        }
        // The example shows every member the writer writes, in its order, and nothing else.
        EXPECT_EQ(Ordered::parse(docs.at(c.name)), Ordered::parse(requests::write_json(request)));
    }
}

TEST(MessagesDoc, TheRepublishedCopyIsTheRequestAsTheServiceWritesIt) {
    const auto docs = examples();
    ASSERT_TRUE(docs.contains("republish-original") && docs.contains("republished"));
    EXPECT_EQ(requests::write_json(read(docs.at("republish-original"))), docs.at("republished"));
    EXPECT_NE(docs.at("republish-original").find("\"priority\""), std::string::npos)
        << "the original shows a member the copy drops";
}

TEST(MessagesDoc, TheCompletionMessageIsTheOneAnAttemptOfTheWithdrawalAnnounces) {
    const auto docs = examples();
    ASSERT_TRUE(docs.contains("completion") && docs.contains("withdrawal"));
    const auto shown = Ordered::parse(docs.at("completion"));
    solana::VersionedTransaction main;
    auto signature = solana::Signature::from_base58(shown["transaction_hash"].get<std::string>());
    ASSERT_TRUE(signature);
    main.signatures.push_back(*signature);
    const auto message = quillon::processor::completion_message(read(docs.at("withdrawal")), main);
    EXPECT_EQ(shown, Ordered::parse(common::shared_struct::write_json(message)));
}

TEST(MessagesDoc, TheCheckpointEventIsTheJobSpanOfTheWithdrawalThatLanded) {
    namespace spans = quillon::helpers::diagnostic_event_helper;
    const auto docs = examples();
    ASSERT_TRUE(docs.contains("checkpoint-job") && docs.contains("completion"));
    const auto shown = Ordered::parse(docs.at("checkpoint-job"));
    const auto request = read(docs.at("withdrawal"));
    const std::string landed = Ordered::parse(docs.at("completion"))["transaction_hash"];
    auto job = spans::get_job_otel_event_payload(
        request.request_account_address, shown["span_id"].get<std::string>(),
        events::display(events::EventName::ExecuteWithdrawalOnExternalChain), events::EventIntent::Withdrawal,
        shown["started_at_ms"].get<std::int64_t>());
    job.ended_at_ms = shown["ended_at_ms"].get<std::int64_t>();
    job.attributes = events::to_json(spans::get_minimal_intent_engine_attributes(
        request.request_account_address, events::EventIntent::Withdrawal, request.halvora_tx_hash, landed));
    EXPECT_EQ(shown, Ordered::parse(events::write_json(job)));
}

}  // namespace
