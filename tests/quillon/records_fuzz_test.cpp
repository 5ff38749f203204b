// Mutation loop over intake and reply bodies: every reader must return a record or an error for
// any input (no crash, hang or leak; run under the sanitizer build too), and every record that
// is read and written again must read back to the same text.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/shared_structs/bls_signature_struct.hpp"
#include "common/shared_structs/bridge_program_pda.hpp"
#include "common/shared_structs/quote.hpp"
#include "common/transaction_execution_struct.hpp"
#include "quillon/models/jito_floor.hpp"
#include "quillon/models/rpc_response.hpp"

namespace {

namespace json = platform::json;
namespace ter = common::transaction_execution_struct;
namespace quote = common::shared_structs::quote;
namespace rpc = quillon::models::rpc_response;

// The order matters, because SeedsReadAndRoundTrip picks seeds by position. Seeds 0 and 1 are both
// intake requests, one an object with named fields and one a bare array in field order; 2 is a
// quote, 3 swap instructions, 4 a bundle simulation, 5 a bundle status, 6 the floor reply and 7 a
// signature reply. A seed inserted before the end shifts these indices.
const std::vector<std::string> kSeeds = {
    R"({"type":"Sweep","request_account_data":[1,0,255],"request_account_address":"Addr1","user_slippage_settings":-5,)"
    R"("halvora_tx_hash":"0xabc","absolute_start_time_ms":1700000000000,"deserialized_execution_data":{"halvora_user":"U",)"
    R"("halvora_mint":"M","amount":"1000","user_deposit_address":"D","user_deposit_addresses_idx":1,"tx_chain_id":900,)"
    R"("sweep_status":"pending","ext_chain_deposit_tx_id":"tx1","ext_chain_sweep_tx_id":"","created_at":-1,"name":"Token",)"
    R"("symbol":"TKN","decimals":6,"additional_metadata":[["k","v"]],"origin_chain_id":"1","origin_chain_mint":"0xmint"}})",
    R"(["Swap",[1,2,3],"A",12,null,99,[1.5,{"k":[]}]])",
    R"({"inputMint":"So11111111111111111111111111111111111111112","inAmount":"1000000","outputMint":)"
    R"("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","outAmount":"150000","otherAmountThreshold":"149250",)"
    R"("swapMode":"ExactIn","slippageBps":50,"computedAutoSlippage":30,"platformFee":{"amount":"5","feeBps":20},)"
    R"("priceImpactPct":"0.0100","routePlan":[{"swapInfo":{"ammKey":"11111111111111111111111111111111","label":"L",)"
    R"("inputMint":"So11111111111111111111111111111111111111112","outputMint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",)"
    R"("inAmount":"1","outAmount":"2","feeAmount":"25","feeMint":"So11111111111111111111111111111111111111112"},"percent":100}],)"
    R"("contextSlot":123,"timeTaken":0.012})",
    R"({"computeBudgetInstructions":[],"setupInstructions":[{"programId":"11111111111111111111111111111111","accounts":[)"
    R"({"pubkey":"So11111111111111111111111111111111111111112","isSigner":false,"isWritable":true}],"data":"AQID"}],)"
    R"("swapInstruction":{"programId":"11111111111111111111111111111111","accounts":[],"data":""},"otherInstructions":[],)"
    R"("addressLookupTableAddresses":["So11111111111111111111111111111111111111112"],"prioritizationFeeLamports":5000,)"
    R"("computeUnitLimit":1400000,"prioritizationType":{"computeBudget":{"microLamports":10,"estimatedMicroLamports":null}},)"
    R"("dynamicSlippageReport":{"slippageBps":1,"amplificationRatio":1.5},"simulationError":null})",
    R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":{"summary":{"failed":{"error":{"TransactionFailure":[[1],)"
    R"("Error processing Instruction 2: custom program error: 0x1771"]},"tx_signature":"sig"}},"transactionResults":[)"
    R"({"err":null,"logs":["a"],"returnData":{"data":["AQ==","base64"],"programId":"P"},"unitsConsumed":1}]}},"id":1})",
    R"({"jsonrpc":"2.0","result":{"context":{"slot":9},"value":[null,{"bundle_id":"b","transactions":["t"],"slot":8,)"
    R"("confirmation_status":"confirmed"}]},"id":1})",
    R"({"landed25":0.001,"landed50":2,"landed75":1e-3,"landed95":0.004,"landed99":0.005,"emaWithCap":{"landed25":0.1,)"
    R"("landed50":0.2,"landed75":0.3,"landed95":0.4,"landed99":0.5},"ts":1700000000000})",
    R"({"aggregated_signature":"s","aggregated_pubkey":"p","bump":1,"merkle_proof":{"leaf_index":4294967297,)"
    R"("proof_hashes":["h"],"epoch":3},"current_epoch":7,"evm_expanded_pubkey":"e","evm_expanded_signature":"f"})",
};

// Pieces that make mutations reach the interesting paths of the readers.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "-", "0", "1e999", "18446744073709551616",
    "-9223372036854775809", "0.5", "\"\\u0000\"", "\"\\ud800\"", "\xff", "\xc3(", "\"type\"", "\"Swap\"",
    "\"summary\"", "\"failed\"", "[[[[[[[[", "]]]]", "{\"a\":1,\"a\":2}", " ", "\n", "\"+5\"", "\"\"", "\"AQ=\""};

// Applies one to four random edits to its own copy of the text. Choices use the raw generator
// output with a modulo rather than a standard distribution, whose results differ between
// libraries, so one generator seed gives the same bodies everywhere. The result may be empty,
// invalid UTF-8 or still valid JSON.
std::string mutate(std::string text, std::mt19937_64& rng) {
    // Gives an index in [0, n), and 0 when n is zero, where the modulo would divide by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < rounds; ++i) {
        // The extra one lets the position equal text.size(), so an insert can also append. Insert,
        // erase, resize and substr accept that position; overwriting a byte does not, so case 0
        // picks its own index.
        const std::size_t at = pick(text.size() + 1);
        switch (pick(7)) {
            case 0:  // flip a byte
                // An earlier round may have truncated the text to nothing, which leaves no byte to
                // overwrite.
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng());
                break;
            case 1:  // insert a token
                text.insert(at, kTokens[pick(kTokens.size())]);
                break;
            case 2:  // delete a span
                // Removes 0 to 15 bytes; erase stops at the end of the text, so the span needs no
                // clamping.
                text.erase(at, pick(16));
                break;
            case 3:  // duplicate a span
                // substr makes a separate copy first, so inserting into the same string does not
                // disturb the piece being inserted.
                if (at < text.size()) text.insert(at, text.substr(at, pick(32)));
                break;
            case 4:  // truncate
                text.resize(at);
                break;
            case 5:  // splice in a piece of another seed
            {
                const auto& other = kSeeds[pick(kSeeds.size())];
                const auto from = pick(other.size());
                text.insert(at, other.substr(from, pick(64)));
                break;
            }
            default:  // swap a digit for an extreme number
                // Looks for the first digit at or after the position and does nothing when there
                // is none.
                if (auto digit = text.find_first_of("0123456789", at); digit != std::string::npos) {
                    // Indices 11 to 15 of kTokens are "0", "1e999", one past the unsigned 64-bit
                    // maximum, one below the signed 64-bit minimum, and "0.5". With "1e999"
                    // chosen, "amount":"1000" can become "1e999000". Tokens added before index 11
                    // would move this window.
                    text.replace(digit, 1, kTokens[11 + pick(5)]);
                }
                break;
        }
    }
    return text;
}

// Read, write, read again: the second writing must equal the first.
void check_intake(std::string_view body) {
    // A refused body still has to say why, so an empty error message counts as a failure.
    auto request = ter::read_transaction_execution_request(body);
    if (!request) {
        EXPECT_FALSE(request.error().message.empty());
        return;
    }
    // The body itself is not the yardstick, since it may hold extra spaces, repeated keys or the
    // array form. The first writing is, and a second read and write must reproduce it.
    const auto written = ter::write_json(*request);
    auto again = ter::read_transaction_execution_request(written);
    // A fatal assertion here leaves only this helper, not the calling test, so the mutation loop
    // has to ask HasFatalFailure itself.
    ASSERT_TRUE(again) << body << "\n" << written << "\n" << again.error().message;
    EXPECT_EQ(ter::write_json(*again), written) << body;
}

void check_quote(std::string_view body) {
    auto reply = quote::read_quote_response(body);
    if (!reply) return;
    // Quotes are compared as dumped JSON, for the same reason as the intake texts.
    const auto written = json::dump(quote::to_json(*reply));
    auto again = quote::read_quote_response(written);
    ASSERT_TRUE(again) << body << "\n" << written << "\n" << again.error().message;
    EXPECT_EQ(json::dump(quote::to_json(*again)), written) << body;
}

void check_other_readers(std::string_view body) {
    // The conversion consumes the reply and its result is dropped: what is checked is that any
    // reply the reader accepts can go through it without crashing.
    if (auto r = quote::read_swap_instructions_response(body)) (void)quote::SwapInstructionsResponse::from(std::move(*r));
    (void)rpc::read_bundle_status_reply(body);
    (void)quillon::models::jito_floor::read_jito_floor_response(body);
    // Each step runs only if the one before gave a value, so the error-code extraction sees just
    // those simulations that both readers accepted.
    if (auto reply = rpc::read_bundle_simulation_reply(body); reply && reply->result.value) {
        if (auto sim = rpc::read_jito_bundle_simulation_response(*reply->result.value)) {
            (void)sim->get_ix_idx_and_error_code_from_error_message();
        }
    }
    // The readers below take a parsed value, so a body that is not JSON ends here.
    auto value = json::parse(body);
    if (!value) return;
    // Dumping must be stable: parsing a dump and dumping it again gives the same text, even where
    // the body spelled it differently.
    EXPECT_EQ(json::dump(*json::parse(json::dump(*value))), json::dump(*value));
    (void)common::shared_structs::bls_signature_struct::read_signature_response(*value);
    (void)common::shared_structs::bls_signature_struct::read_merkle_root_response(*value);
    (void)common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(*value);
    (void)rpc::read_bundle_status_reply(*value);
    // The deposit record sits inside an intake request, so its reader is also run on the nested
    // value. The object test comes first because a body may be an array, like seed 1.
    if (value->is_object() && value->contains("deserialized_execution_data")) {
        (void)common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(
            (*value)["deserialized_execution_data"]);
    }
}

TEST(RecordsFuzz, SeedsReadAndRoundTrip) {
    // The seeds themselves must be valid, or the mutations would only exercise error paths.
    EXPECT_TRUE(ter::read_transaction_execution_request(kSeeds[0]));
    EXPECT_TRUE(ter::read_transaction_execution_request(kSeeds[1]));
    EXPECT_TRUE(quote::read_quote_response(kSeeds[2]));
    EXPECT_TRUE(quote::read_swap_instructions_response(kSeeds[3]));
    EXPECT_TRUE(rpc::read_bundle_simulation_reply(kSeeds[4]));
    EXPECT_TRUE(rpc::read_bundle_status_reply(kSeeds[5]));
    EXPECT_TRUE(quillon::models::jito_floor::read_jito_floor_response(kSeeds[6]));
    EXPECT_TRUE(common::shared_structs::bls_signature_struct::read_signature_response(*json::parse(kSeeds[7])));
    // Each seed goes through every checker, so the readers also meet well-formed JSON of the wrong
    // shape.
    for (const auto& seed : kSeeds) {
        check_intake(seed);
        check_quote(seed);
        check_other_readers(seed);
    }
}

TEST(RecordsFuzz, MutatedBodiesNeverCrashAndRoundTripWhenRead) {
    // A fixed seed makes a failing body come back on the next run.
    std::mt19937_64 rng(0x5eed);
    constexpr int kIterations = 6000;
    std::size_t intake_read = 0;
    for (int i = 0; i < kIterations; ++i) {
        for (const auto& seed : kSeeds) {
            // Each mutation starts from the untouched seed, so edits do not pile up over the 6000
            // iterations; with eight seeds that makes 48000 bodies.
            const auto body = mutate(seed, rng);
            check_intake(body);
            check_quote(body);
            check_other_readers(body);
            // check_intake returns nothing, so the body is read once more to count the accepted
            // requests.
            if (ter::read_transaction_execution_request(body)) ++intake_read;
            if (HasFatalFailure()) return;
        }
    }
    // Some mutations must survive as valid requests, or the round trip above checked nothing.
    EXPECT_GT(intake_read, 100u);
}

}  // namespace
