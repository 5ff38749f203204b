// Base58 texts far longer than any value they could stand for: refused before decoding, in far
// less than the time decoding would take, while texts of the longest real length still decode.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clients/halvora_strategy_services_helper.hpp"
#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "solana/pubkey.hpp"
#include "solana/rpc_client.hpp"
#include "tests/hostile_input/bounds.hpp"
#include "fakes/fake_http_server.hpp"

namespace hostile_input {
namespace {

namespace bls = common::shared_structs::bls_signature_struct;
using common::clients::HalvoraStrategyServicesHelper;
using fakes::FakeReply;

// Valid base58 throughout, so that only the length can stop it.
const std::string kLong = std::string(300'000, 'z');

std::string b58(std::size_t size, std::uint8_t fill) { return platform::base58_encode(platform::Bytes(size, fill)); }

// A reply the helper accepts, as the first test shows: 32 bytes of signature, 64 of public key and
// one 32-byte proof hash. The refusal cases overwrite or add a single field, so the error they get
// can only come from that field.
bls::SignatureResponse signature_response() {
    bls::SignatureResponse response;
    response.aggregated_signature = b58(32, 0xff);
    response.aggregated_pubkey = b58(64, 0xff);
    response.merkle_proof = bls::BlsMerkleProofResponse{.leaf_index = 1, .proof_hashes = {b58(32, 0xff)}, .epoch = 1};
    response.current_epoch = 2;
    return response;
}

// The counterpart for the merkle root reader, valid as built for the same reason.
bls::MerkleRootResponse merkle_root_response() {
    bls::MerkleRootResponse response;
    response.bls_merkle_root = b58(32, 0xff);
    response.merkle_proof_hashes = {b58(32, 0xff)};
    response.aggregated_pubkey = b58(64, 0xff);
    response.aggregated_signature = b58(32, 0xff);
    return response;
}

// Drops the value and keeps the error, so decoders with different result types fit the one
// function type used in the case tables. An empty return means success.
template <class T>
platform::Status status_of(const platform::Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Holds the limits from the accepting side; without it, a decoder that refused everything would
// pass the refusal cases.
TEST(Base58Limits, LongestRealTextsStillDecode) {
    // 0xff bytes give the longest text of each size.
    EXPECT_EQ(b58(32, 0xff).size(), 44u);
    EXPECT_EQ(b58(64, 0xff).size(), 88u);
    // Base58 needs about 1.366 characters per byte, rounded up: 32 bytes take 43.7, so 44, and 64
    // bytes take 87.4, so 88. A smaller limit would refuse real values.
    EXPECT_EQ(platform::base58_max_text_size(32), 44u);
    EXPECT_EQ(platform::base58_max_text_size(64), 88u);
    EXPECT_TRUE(solana::Pubkey::from_base58(b58(32, 0xff)));
    EXPECT_TRUE(solana::Signature::from_base58(b58(64, 0xff)));
    EXPECT_TRUE(HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(signature_response()));
    EXPECT_TRUE(HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(merkle_root_response()));
    // 1232 bytes come to roughly 1683 characters, well inside the general decoder's limit of 4096.
    const std::string transaction_sized = b58(1232, 0xff);
    EXPECT_TRUE(platform::base58_decode(transaction_sized)) << transaction_sized.size();
}

TEST(Base58Limits, OverlongTextsAreRefusedQuickly) {
    struct Case {
        const char* name;
        // Kept as a callable so that the decoding runs inside the measurement and not while the
        // table is built.
        std::function<platform::Status()> decode;
        std::string error;
    };
    // The limit in each message follows from the size decoded to: 44 characters for 32 bytes, 88
    // for 64, and 4096 where no size is fixed. The 45-character address pins the exact edge, which
    // the 300000-character text could not. The two aggregated fields answer with messages that
    // give no length, so for them the cost bound is what shows an early refusal.
    const std::vector<Case> cases = {
        {"general decoder", [] { return status_of(platform::base58_decode(kLong)); },
         "base58 text too long: 300000 characters, at most 4096"},
        {"address", [] { return status_of(solana::Pubkey::from_base58(kLong)); },
         "base58 text too long: 300000 characters, at most 44"},
        {"address one character over", [] { return status_of(solana::Pubkey::from_base58(b58(32, 0xff) + "1")); },
         "base58 text too long: 45 characters, at most 44"},
        {"blockhash", [] { return status_of(solana::Hash::from_base58(kLong)); },
         "base58 text too long: 300000 characters, at most 44"},
        {"signature", [] { return status_of(solana::Signature::from_base58(kLong)); },
         "base58 text too long: 300000 characters, at most 88"},
        {"keypair", [] { return status_of(solana::Keypair::from_base58(kLong)); },
         "Failed to decode keypair due to: base58 text too long: 300000 characters, at most 88"},
        {"aggregated pubkey",
         [] {
             auto r = signature_response();
             r.aggregated_pubkey = kLong;
             return status_of(HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(r));
         },
         "could not convert slice to array"},
        {"aggregated signature",
         [] {
             auto r = signature_response();
             r.aggregated_signature = kLong;
             return status_of(HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(r));
         },
         "Invalid length for BLS public key"},
        {"proof hash",
         [] {
             auto r = signature_response();
             // The long text is added after a valid hash, so the length check has to reach beyond
             // the first element.
             r.merkle_proof->proof_hashes.push_back(kLong);
             return status_of(HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(r));
         },
         "Failed to convert merkle proof hashes to array: base58 text too long: 300000 characters, at most 44"},
        {"merkle root",
         [] {
             auto r = merkle_root_response();
             r.bls_merkle_root = kLong;
             return status_of(HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(r));
         },
         "Failed to convert merkle root to array: base58 text too long: 300000 characters, at most 44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts out as success, so a case that left it unset would fail the assertion below.
        platform::Status outcome;
        const auto cost = measure([&] { outcome = c.decode(); });
        // Every case gets the allowance of the long text, including the address of only 45
        // characters.
        EXPECT_TRUE(within_bounds(cost, kLong.size())) << describe(cost);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
    }
}

// The same limits seen through the client: a local server returns the overlong field, and the
// error must name the RPC method as well as the length. Where the reader adds them, the field or
// the decoding step comes in between.
TEST(Base58Limits, RpcFieldsRefuseOverlongTexts) {
    fakes::FakeHttpServer server;
    const solana::RpcClient client(server.url() + "/rpc");
    // The result is spliced in as raw JSON, so a caller passing a string must add the quotes
    // itself, as the sendTransaction case does.
    const auto reply = [](const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; };
    // `data` is raw JSON, a pair of text and encoding, while `owner` is bare text that gets its
    // quotes here.
    const auto account = [&](const std::string& data, const std::string& owner) {
        return reply(R"({"context":{"slot":1},"value":{"lamports":1,"data":)" + data + R"(,"owner":")" + owner +
                     R"(","executable":false,"rentEpoch":0}})");
    };
    // A valid owner, so the account data case can fail only on its data; the owner case in turn
    // carries empty data.
    const std::string owner = b58(32, 0xff);
    struct Case {
        const char* name;
        std::string body;
        std::function<platform::Status()> call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"blockhash",
         reply(R"({"context":{"slot":1},"value":{"blockhash":")" + kLong + R"(","lastValidBlockHeight":1}})"),
         [&] { return status_of(client.get_latest_blockhash()); },
         "Failed to read getLatestBlockhash reply due to: invalid blockhash due to: base58 text too long: 300000 "
         "characters, at most 44"},
        {"owner", account(R"(["","base64"])", kLong), [&] { return status_of(client.get_account_info(solana::Pubkey{})); },
         "Failed to read getAccountInfo reply due to: invalid owner due to: base58 text too long: 300000 characters, "
         "at most 44"},
        {"base58 account data", account(R"([")" + kLong + R"(","base58"])", owner),
         [&] { return status_of(client.get_account_info(solana::Pubkey{})); },
         "Failed to read getAccountInfo reply due to: Failed to decode account data due to: base58 text too long: "
         "300000 characters, at most 4096"},
        {"sent transaction's signature", reply("\"" + kLong + "\""),
         [&] { return status_of(client.send_transaction(solana::VersionedTransaction{}, {})); },
         "Failed to read sendTransaction reply due to: base58 text too long: 300000 characters, at most 88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply must be in place before the call, which fetches it from this path.
        server.script("POST", "/rpc", FakeReply::json(c.body));
        platform::Status outcome;
        // The whole call is measured, so the HTTP exchange counts towards the cost along with the
        // decoding.
        const auto cost = measure([&] { outcome = c.call(); });
        EXPECT_TRUE(within_bounds(cost, c.body.size())) << describe(cost);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
    }
}

}  // namespace
}  // namespace hostile_input
