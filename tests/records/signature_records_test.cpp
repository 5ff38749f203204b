/*
 * Reads JSON into signature, Merkle root and bridge deposit records, and checks the filled fields
 * as well as the exact error texts. Each text is first parsed into a JSON value and then handed to
 * a record reader, which accepts an object or, for the signature and Merkle root records, also
 * works through an array by position. Errors from these readers carry no line position, so whole
 * messages can be compared. The valid sample texts are shared constants, and the deposit failures
 * are made by editing a copy of one.
 */
#include <gtest/gtest.h>

#include "common/shared_structs/bls_signature_struct.hpp"
#include "common/shared_structs/bridge_program_pda.hpp"

namespace {

namespace json = platform::json;
using namespace common::shared_structs::bls_signature_struct;
using common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda;

// EXPECT is used because a fatal ASSERT needs a function returning void. Bad JSON is recorded as a
// failure, and a default value goes on to the reader.
json::Value value_of(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// The `<read>` marker makes an unexpected success show up as a plain text mismatch, without
// touching the error of a successful result.
std::string signature_error(std::string_view text) {
    auto r = read_signature_response(value_of(text));
    return r ? "<read>" : r.error().message;
}

// The numbers sit at the edges of their types: 255 is the largest u8, 18446744073709551615 the
// largest u64, and 4294967297 is 2^32+1, which a 32-bit leaf index would cut to 1. `error` and
// `status` are the extra keys to be skipped.
constexpr std::string_view kSignature =
    R"({"aggregated_signature":"sig","aggregated_pubkey":"pub","bump":255,)"
    R"("merkle_proof":{"leaf_index":4294967297,"proof_hashes":["h1","h2"],"epoch":3},"current_epoch":18446744073709551615,)"
    R"("evm_expanded_pubkey":"ep","evm_expanded_signature":"es","error":"ignored","status":500})";

TEST(SignatureResponse, ReadsAllFieldsAndSkipsExtraKeys) {
    auto r = read_signature_response(value_of(kSignature));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->aggregated_signature, "sig");
    EXPECT_EQ(r->bump, 255);
    ASSERT_TRUE(r->merkle_proof);
    EXPECT_EQ(r->merkle_proof->leaf_index, 4294967297u);
    EXPECT_EQ(r->merkle_proof->proof_hashes, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(r->current_epoch, UINT64_MAX);
}

TEST(SignatureResponse, OptionalProofAndEpoch) {
    // The outer braces are left off so that the loop can append the optional keys as nulls. An
    // absent key and a null must both leave the optional empty.
    const std::string base = R"("aggregated_signature":"s","aggregated_pubkey":"p","bump":1,)"
                             R"("evm_expanded_pubkey":"e","evm_expanded_signature":"f")";
    for (std::string text : {"{" + base + "}", "{" + base + R"(,"merkle_proof":null,"current_epoch":null})"}) {
        auto r = read_signature_response(value_of(text));
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(r->merkle_proof || r->current_epoch);
    }
    // Array elements fill the fields in order: signature, pubkey, bump, proof, epoch, then the two
    // evm texts. The proof may be an array too, here leaf index 7, no hashes and epoch 2.
    auto positional = read_signature_response(value_of(R"(["s","p",1,[7,[],2],9,"e","f"])"));
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->merkle_proof->leaf_index, 7u);
    EXPECT_EQ(positional->current_epoch, 9u);
}

TEST(SignatureResponse, Failures) {
    // With several keys missing, the first in field order is named, and the unknown `error` key
    // has no say in it.
    EXPECT_EQ(signature_error(R"({"error":"not found"})"), "missing field `aggregated_signature`");
    // The optional proof and epoch are absent here as well, but only the required `bump` is
    // reported.
    EXPECT_EQ(signature_error(R"({"aggregated_signature":"s","aggregated_pubkey":"p","evm_expanded_pubkey":"e",)"
                              R"("evm_expanded_signature":"f"})"),
              "missing field `bump`");
    // A bad value is reported while reading, ahead of the check for missing keys: the evm texts
    // are absent here too, yet 256 is what the message names.
    EXPECT_EQ(signature_error(R"({"aggregated_signature":"s","aggregated_pubkey":"p","bump":256})"),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(signature_error(R"({"aggregated_signature":1})"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(signature_error(R"("text")"), "invalid type: string \"text\", expected struct SignatureResponse");
    // Too few and too many elements give different messages: the short form names the struct and
    // its 7 elements, the long form only says that fewer were expected.
    EXPECT_EQ(signature_error(R"(["s","p",1])"), "invalid length 3, expected struct SignatureResponse with 7 elements");
    EXPECT_EQ(signature_error(R"(["s","p",1,null,null,"e","f","x"])"), "invalid length 8, expected fewer elements in array");
    EXPECT_EQ(signature_error(R"({"aggregated_signature":"s","aggregated_pubkey":"p","bump":1,"merkle_proof":{"leaf_index":1,"epoch":1}})"),
              "missing field `proof_hashes`");
    EXPECT_EQ(signature_error(R"({"aggregated_signature":"s","aggregated_pubkey":"p","bump":1,"merkle_proof":[1,[]]})"),
              "invalid length 2, expected struct BlsMerkleProofResponse with 3 elements");
}

TEST(MerkleRootResponse, LeafIndexIsUnsigned32Bit) {
    const std::string text =
        R"({"latest_halvora_epoch":5,"bls_merkle_root":"root","leaf_index":4294967295,"merkle_proof_hashes":["a"],)"
        R"("aggregated_pubkey":"p","aggregated_signature":"s","bump":0,"evm_expanded_pubkey":"e","evm_expanded_signature":"f"})";
    auto r = read_merkle_root_response(value_of(text));
    ASSERT_TRUE(r) << r.error().message;
    // 4294967295 is 2^32-1, the largest value accepted here, whereas the leaf index inside a
    // signature response's proof takes larger ones.
    EXPECT_EQ(r->leaf_index, 4294967295u);
    EXPECT_EQ(r->latest_halvora_epoch, 5u);
    // The other required keys can be left out because the range error comes before any
    // missing-field error.
    auto too_big = read_merkle_root_response(value_of(
        R"({"latest_halvora_epoch":5,"bls_merkle_root":"root","leaf_index":4294967296})"));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "invalid value: integer `4294967296`, expected u32");
    auto missing = read_merkle_root_response(value_of(R"({"latest_halvora_epoch":5})"));
    EXPECT_EQ(missing.error().message, "missing field `bls_merkle_root`");
    EXPECT_EQ(read_merkle_root_response(value_of("[]")).error().message,
              "invalid length 0, expected struct MerkleRootResponse with 9 elements");
}

TEST(SignatureQueryTexts, RequestTypesAndBlsErrors) {
    EXPECT_EQ(to_string(IntentExecutionRequestType::Withdrawal), "Withdrawal");
    EXPECT_EQ(to_string(IntentExecutionRequestType::Swap), "Swap");
    EXPECT_EQ(to_string(IntentExecutionRequestType::RequestInvalidation), "RequestInvalidation");
    // Each error has two separate texts, a sentence from `message` and the bare enumerator name
    // from `debug_name`.
    EXPECT_EQ(message(ParseBlsSignatureError::InvalidLength), "Invalid length for BLS public key");
    EXPECT_EQ(message(ParseBlsSignatureError::Invalid), "Invalid base58 string");
    EXPECT_EQ(debug_name(ParseBlsSignatureError::InvalidLength), "InvalidLength");
    EXPECT_EQ(debug_name(ParseBlsSignatureError::Invalid), "Invalid");
}

// Kept as std::string, since `std::string text = kDeposit` would not compile from a string_view.
// The -1 shows that `created_at` is signed, and the empty sweep id shows that empty text counts as
// present.
const std::string kDeposit =
    R"({"halvora_user":"U","halvora_mint":"M","amount":"1000","user_deposit_address":"D",)"
    R"("user_deposit_addresses_idx":18446744073709551615,"tx_chain_id":900,"sweep_status":"pending",)"
    R"("ext_chain_deposit_tx_id":"tx1","ext_chain_sweep_tx_id":"","created_at":-1,"name":"Token","symbol":"TKN",)"
    R"("decimals":6,"additional_metadata":[["k","v"],["k2","v2"]],"origin_chain_id":"1","origin_chain_mint":"0xmint"})";

TEST(BridgeDepositRequestPda, ReadsAllSixteenKeys) {
    auto r = read_bridge_deposit_request_pda(value_of(kDeposit));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->user_deposit_addresses_idx, UINT64_MAX);
    EXPECT_EQ(r->tx_chain_id, 900u);
    EXPECT_EQ(r->created_at, -1);
    EXPECT_EQ(r->decimals, 6);
    ASSERT_EQ(r->additional_metadata.size(), 2u);
    EXPECT_EQ(r->additional_metadata[1], (std::pair<std::string, std::string>{"k2", "v2"}));
    EXPECT_EQ(r->origin_chain_mint, "0xmint");
}

TEST(BridgeDepositRequestPda, Failures) {
    // Swaps the first occurrence of `from` in a copy of the valid text. `from` must match that
    // text exactly, spacing included; otherwise find returns npos and replace throws
    // std::out_of_range.
    auto with = [](std::string_view from, std::string_view to) {
        std::string text = kDeposit;
        text.replace(text.find(from), from.size(), to);
        auto r = read_bridge_deposit_request_pda(value_of(text));
        return r ? std::string("<read>") : r.error().message;
    };
    EXPECT_EQ(with(R"([["k","v"],["k2","v2"]])", "[]"), "<read>");
    // Each metadata entry must be a pair: a third or a missing second element is refused, while an
    // empty outer list is fine.
    EXPECT_EQ(with(R"(["k2","v2"])", R"(["k2","v2","v3"])"), "invalid length 3, expected a tuple of size 2");
    EXPECT_EQ(with(R"(["k2","v2"])", R"(["k2"])"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(with(R"("origin_chain_mint":"0xmint")", R"("origin_chain_mint":null)"),
              "invalid type: null, expected a string");
    // The leading comma is removed along with the key, so the text stays valid JSON and the
    // failure comes from the record reader.
    EXPECT_EQ(with(R"(,"origin_chain_mint":"0xmint")", ""), "missing field `origin_chain_mint`");
    EXPECT_EQ(with(R"("decimals":6)", R"("decimals":6.5)"), "invalid type: floating point `6.5`, expected u8");
    EXPECT_EQ(with(R"("tx_chain_id":900)", R"("tx_chain_id":-900)"), "invalid value: integer `-900`, expected u32");
    EXPECT_EQ(read_bridge_deposit_request_pda(value_of("7")).error().message,
              "invalid type: integer `7`, expected struct BridgeDepositRequestPda");
}

}  // namespace
