/*
 * Runs the RPC client against a local HTTP server with scripted answers. A test first queues a
 * reply, then makes the call, then checks both the value the client returned and the request the
 * server recorded, so the order of these steps matters. The failure tests feed in error replies,
 * unreadable bodies, dropped connections and silence, and check the error code as well as the
 * text. SignatureStatus is tested by itself, without a server.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include "platform/codec.hpp"
#include "solana/programs.hpp"
#include "solana/rpc_client.hpp"
#include "fakes/fake_http_server.hpp"
#include "vectors.hpp"

namespace solana {
namespace {

using fakes::FakeReply;
using nlohmann::json;

// Gives each test its own server and client, so scripted replies and recorded requests do not
// carry over between tests.
class RpcClientTest : public ::testing::Test {
protected:
    fakes::FakeHttpServer server;
    // Built from the server's URL, so the server must be declared first. It also follows that the
    // client is destroyed before the server it talks to.
    RpcClient client{server.url() + "/rpc"};

    // Wraps a result in a JSON-RPC envelope and queues it; it must run before the client call it
    // answers. The id is 1 whatever id the request carries.
    void reply(json result) {
        server.script("POST", "/rpc", FakeReply::json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}}.dump()));
    }
    // For replies the envelope cannot express, such as failure statuses, broken JSON or a
    // connection that yields nothing.
    void reply_raw(FakeReply r) { server.script("POST", "/rpc", std::move(r)); }

    // The JSON-RPC request the fake received last.
    json last_request() const {
        auto requests = server.requests("POST", "/rpc");
        EXPECT_FALSE(requests.empty());
        // EXPECT only records a failure and goes on, and ASSERT cannot be used in a function
        // returning a value. This return keeps back() from being called on an empty list.
        if (requests.empty()) return {};
        EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
        return json::parse(requests.back().body);
    }

    // Many Solana replies put the value beside a context with the slot it was read at. A null
    // value is legal and means there is nothing to report.
    static json with_context(json value) { return {{"context", {{"slot", 341197053}}}, {"value", std::move(value)}}; }

    // The first v0 vector as a ready signed transaction. The results are dereferenced without a
    // check, so the vector has to decode.
    static VersionedTransaction transaction() {
        const auto vectors = test::load_vectors("transactions.json");
        return *VersionedTransaction::deserialize(test::hex(vectors["v0"][0]["transaction"]));
    }
};

platform::Bytes compress(const platform::Bytes& plain) {
    // compressBound gives the largest size the output can take, so room never runs out; the buffer
    // is then cut to the number of bytes really written.
    platform::Bytes out(ZSTD_compressBound(plain.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
    return out;
}

TEST_F(RpcClientTest, GetAccountInfoRequestsZstdAndReadsTheAccount) {
    const platform::Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    // Account data travels as a pair of text and encoding name. The bytes are compressed first and
    // base64-encoded second, so the client has to undo the steps in reverse.
    reply(with_context({{"data", {platform::base64_encode(compress(data)), "base64+zstd"}},
                        {"executable", false},
                        {"lamports", 1461600},
                        {"owner", kToken2022ProgramId.to_base58()},
                        {"rentEpoch", 18446744073709551615ull},
                        {"space", 8}}));
    auto account = client.get_account_info(kNativeMintId, Commitment::confirmed);
    ASSERT_TRUE(account.has_value()) << account.error().message;
    // Two layers: the outer result says whether the call worked, the inner optional whether the
    // account exists.
    ASSERT_TRUE(account->has_value());
    EXPECT_EQ((*account)->data, data);
    EXPECT_EQ((*account)->owner, kToken2022ProgramId);
    EXPECT_EQ((*account)->lamports, 1461600u);
    // This is 2^64 - 1, which a signed integer or a double cannot hold exactly, so the field must
    // be read as an unsigned 64-bit number.
    EXPECT_EQ((*account)->rent_epoch, 18446744073709551615ull);
    EXPECT_FALSE((*account)->executable);

    const json request = last_request();
    EXPECT_EQ(request["jsonrpc"], "2.0");
    EXPECT_EQ(request["method"], "getAccountInfo");
    // Only the type of the id is checked, so the client is free to number its requests as it
    // likes.
    EXPECT_TRUE(request["id"].is_number_unsigned());
    EXPECT_EQ(request["params"], json::parse(R"(["So11111111111111111111111111111111111111112",
                                                 {"encoding":"base64+zstd","commitment":"confirmed"}])"));
}

// A missing account is a successful answer with an empty optional, not an error. The request shows
// as well that the client's default commitment is written out and not left to the node.
TEST_F(RpcClientTest, MissingAccountAndDefaultCommitment) {
    reply(with_context(nullptr));
    auto account = client.get_account_info(kNativeMintId);
    ASSERT_TRUE(account.has_value()) << account.error().message;
    EXPECT_FALSE(account->has_value());
    EXPECT_EQ(last_request()["params"][1]["commitment"], "finalized");
}

TEST_F(RpcClientTest, LatestBlockhash) {
    const Hash hash = *Hash::from_base58(test::load_vectors("transactions.json")["v0"][0]["recent_blockhash"].get<std::string>());
    reply(with_context({{"blockhash", hash.to_base58()}, {"lastValidBlockHeight", 320000150}}));
    auto latest = client.get_latest_blockhash(Commitment::confirmed);
    ASSERT_TRUE(latest.has_value()) << latest.error().message;
    EXPECT_EQ(latest->blockhash, hash);
    EXPECT_EQ(latest->last_valid_block_height, 320000150u);
    EXPECT_EQ(last_request()["params"], json::parse(R"([{"commitment":"confirmed"}])"));

    // Asks again without naming a commitment, so the parameters must show the client's default in
    // place of confirmed.
    reply(with_context({{"blockhash", hash.to_base58()}, {"lastValidBlockHeight", 1}}));
    ASSERT_TRUE(client.get_latest_blockhash().has_value());
    EXPECT_EQ(last_request()["params"], json::parse(R"([{"commitment":"finalized"}])"));
}

TEST_F(RpcClientTest, SimulateTransactionWritesTheWholeConfigAndReadsTheError) {
    // The error is nested: instruction number 2 failed with the custom code 6004. The client must
    // render it as text and also yield the bare code, which is checked separately.
    reply(with_context({{"err", {{"InstructionError", {2, {{"Custom", 6004}}}}}},
                        {"logs", {"Program log: a", "Program log: b"}},
                        {"accounts", nullptr},
                        {"unitsConsumed", 180000},
                        {"returnData", nullptr}}));
    const VersionedTransaction tx = transaction();
    SimulateTransactionConfig config;
    config.replace_recent_blockhash = true;
    config.commitment = Commitment::processed;
    auto result = client.simulate_transaction(tx, config);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->err.has_value());
    EXPECT_EQ(result->err->to_string(), "InstructionError(2, Custom(6004))");
    EXPECT_EQ(result->err->custom_program_error_code(), 6004u);
    EXPECT_EQ(result->logs, (std::vector<std::string>{"Program log: a", "Program log: b"}));
    EXPECT_EQ(result->units_consumed, 180000u);

    auto requests = server.requests("POST", "/rpc");
    const std::string body = requests.back().body;
    // Searches the raw body and not the parsed JSON, because parsing would hide the order of the
    // fields. Options that were not set must still appear, as explicit nulls.
    EXPECT_NE(body.find(R"({"sigVerify":false,"replaceRecentBlockhash":true,"commitment":"processed","encoding":"base64",)"
                        R"("accounts":null,"minContextSlot":null,"innerInstructions":false})"),
              std::string::npos)
        << body;
    EXPECT_EQ(last_request()["params"][0], platform::base64_encode(tx.serialize()));
}

// Absent values must stay distinguishable from zero or an empty list. Logs come as null in the
// first reply, and the consumed units are left out altogether in the second.
TEST_F(RpcClientTest, SimulationWithoutErrorOrLogs) {
    reply(with_context({{"err", nullptr}, {"logs", nullptr}, {"unitsConsumed", 5}}));
    auto result = client.simulate_transaction(transaction(), {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->err.has_value());
    EXPECT_FALSE(result->logs.has_value());
    EXPECT_EQ(result->units_consumed, 5u);
    reply(with_context({{"err", nullptr}}));
    result = client.simulate_transaction(transaction(), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->units_consumed.has_value());
}

TEST_F(RpcClientTest, SignatureStatuses) {
    // Three kinds of entry: a finalized transaction, a signature the node does not know, and a
    // failed transaction that lacks the confirmationStatus field and whose error is a plain
    // string.
    reply(with_context(json::parse(R"([
        {"slot": 10, "confirmations": null, "err": null, "status": {"Ok": null}, "confirmationStatus": "finalized"},
        null,
        {"slot": 11, "confirmations": 1, "err": "AccountNotFound", "status": {"Err": "AccountNotFound"}}
    ])")));
    const VersionedTransaction tx = transaction();
    // The scripted reply does not depend on which signatures are asked for, so one may be
    // repeated. Statuses are matched to signatures by position, which is why the null has to keep
    // its place.
    const std::vector<Signature> signatures{tx.signatures[0], tx.signatures[0], tx.signatures[0]};
    auto statuses = client.get_signature_statuses(signatures);
    ASSERT_TRUE(statuses.has_value()) << statuses.error().message;
    ASSERT_EQ(statuses->size(), 3u);
    ASSERT_TRUE((*statuses)[0].has_value());
    EXPECT_EQ((*statuses)[0]->confirmation_status, "finalized");
    EXPECT_FALSE((*statuses)[0]->err.has_value());
    EXPECT_FALSE((*statuses)[1].has_value());
    ASSERT_TRUE((*statuses)[2].has_value());
    EXPECT_EQ((*statuses)[2]->confirmations, 1u);
    EXPECT_EQ((*statuses)[2]->err->to_string(), "AccountNotFound");
    // No options object: the node is not asked to search its history.
    const json params = last_request()["params"];
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0][0], tx.signatures[0].to_base58());
}

// When the node names a level, that level decides. Otherwise the number of confirmations does, and
// there a missing number means finalized, not unknown.
TEST(SignatureStatus, SatisfiesCommitment) {
    struct Case {
        std::optional<std::string> level;
        std::optional<std::uint64_t> confirmations;
        bool confirmed;
        bool finalized;
    };
    // Without a level, 1 confirmation is not yet confirmed and 2 are. With one, 3 confirmations at
    // level confirmed still do not count as finalized.
    const std::vector<Case> cases{
        {"processed", 0, false, false}, {"confirmed", 3, true, false}, {"finalized", std::nullopt, true, true},
        {std::nullopt, 1, false, false}, {std::nullopt, 2, true, false}, {std::nullopt, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        const SignatureStatus status{1, c.confirmations, std::nullopt, c.level};
        EXPECT_EQ(status.satisfies_commitment(Commitment::confirmed), c.confirmed) << c.level.value_or("-");
        EXPECT_EQ(status.satisfies_commitment(Commitment::finalized), c.finalized) << c.level.value_or("-");
        // Holds in each row: a transaction that has a status at all has been processed.
        EXPECT_TRUE(status.satisfies_commitment(Commitment::processed));
    }
}

TEST_F(RpcClientTest, SendTransactionWritesAllOptionsAndChecksTheSignature) {
    const VersionedTransaction tx = transaction();
    reply(tx.signatures[0].to_base58());
    // Positional: skip preflight, preflight commitment, maximum retries, minimum context slot, as
    // the body below shows. The unset retries must be sent as null.
    SendTransactionConfig config{true, Commitment::confirmed, std::nullopt, 320000150};
    auto sent = client.send_transaction(tx, config);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(*sent, tx.signatures[0]);
    const std::string body = server.requests("POST", "/rpc").back().body;
    EXPECT_NE(body.find(R"({"skipPreflight":true,"preflightCommitment":"confirmed","encoding":"base64","maxRetries":null,"minContextSlot":320000150})"),
              std::string::npos)
        << body;

    // Flipping one bit leaves a well-formed signature, so the reply decodes and the call can fail
    // only on the comparison with the transaction's own signature.
    Signature other = tx.signatures[0];
    other.bytes[0] ^= 1;
    reply(other.to_base58());
    auto mismatch = client.send_transaction(tx, config);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message, "RPC node returned mismatched signature " + other.to_base58() + ", expected " +
                                            tx.signatures[0].to_base58());
}

TEST_F(RpcClientTest, FailuresBecomeReadableErrors) {
    // The expected message is compared in full, except that an empty one means only the error code
    // counts.
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected;
        // A node that did not serve the call (failure status, JSON-RPC error, no connection) may
        // serve it later; a reply that does not read is another fault.
        platform::ErrorCode code;
    };
    std::vector<Case> cases;
    cases.push_back({"JSON-RPC error",
                     FakeReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid param: WrongSize"}})"),
                     "RPC response error -32602: Invalid param: WrongSize",
                     platform::ErrorCode::unavailable});
    // The JSON-RPC error in the body says more than the status 500 around it, so the body has to
    // win.
    cases.push_back({"JSON-RPC error with status 500",
                     FakeReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"Node is behind"}})", 500),
                     "RPC response error -32005: Node is behind",
                     platform::ErrorCode::unavailable});
    cases.push_back({"HTTP failure page", FakeReply::text(503, "upstream down"), "HTTP status 503 Service Unavailable",
                     platform::ErrorCode::unavailable});
    // Status 200 with an unreadable body counts as undecodable, not as unavailable: the node did
    // answer.
    cases.push_back({"not JSON", FakeReply::text(200, "<html>"),
                     "Failed to read getLatestBlockhash reply: not a JSON-RPC object due to: syntax error while parsing "
                     "value - invalid literal; "
                     "last read: '<' at line 1 column 1",
                     platform::ErrorCode::undecodable_reply});
    cases.push_back({"not an object", FakeReply::json("[1]"), "Failed to read getLatestBlockhash reply: not a JSON-RPC object",
                     platform::ErrorCode::undecodable_reply});
    cases.push_back({"no result", FakeReply::json(R"({"jsonrpc":"2.0","id":1})"), "Failed to read getLatestBlockhash reply: no result",
                     platform::ErrorCode::undecodable_reply});
    // The blockhash "x" is no valid hash either, yet the missing context is the error reported, so
    // the context has to be checked before the value is decoded.
    cases.push_back({"no context",
                     FakeReply::json(R"({"jsonrpc":"2.0","id":1,"result":{"value":{"blockhash":"x","lastValidBlockHeight":1}}})"),
                     "Failed to read getLatestBlockhash reply due to: missing field \"context\"",
                     platform::ErrorCode::undecodable_reply});
    // The blockhash text is a valid one here, which leaves the negative height as the only fault.
    // It must be refused and not wrapped around to a huge unsigned number.
    cases.push_back({"negative height",
                     FakeReply::json(R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"blockhash":"11111111111111111111111111111111","lastValidBlockHeight":-1}}})"),
                     "Failed to read getLatestBlockhash reply due to: field \"lastValidBlockHeight\" is not an unsigned integer",
                     platform::ErrorCode::undecodable_reply});
    cases.push_back({"HTTP failure page of a client error", FakeReply::text(403, "forbidden"),
                     "HTTP status 403 Forbidden", platform::ErrorCode::unavailable});
    // The blockhash text is longer than any hash: the decoder's too_large stays inside the reply.
    cases.push_back({"blockhash text too long",
                     FakeReply::json(R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"blockhash":")" +
                                     std::string(60, '2') + R"(","lastValidBlockHeight":1}}})"),
                     "", platform::ErrorCode::undecodable_reply});
    // The loop variable is a non-const reference so that each reply can be moved into the server's
    // script; the name, text and code stay usable afterwards.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_raw(std::move(c.reply));
        auto r = client.get_latest_blockhash();
        ASSERT_FALSE(r.has_value());
        if (!c.expected.empty()) {
            EXPECT_EQ(r.error().message, c.expected);
        }
        EXPECT_EQ(r.error().code, c.code) << r.error().message;
    }
    // No reply at all: the transport's own code.
    reply_raw(FakeReply::drop_connection());
    // The text is left open here and printed only on failure; what counts is that a lost
    // connection gets the same code as a node that refuses.
    auto dropped = client.get_latest_blockhash();
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().code, platform::ErrorCode::unavailable) << dropped.error().message;
}

TEST_F(RpcClientTest, MalformedAccountIsAnError) {
    // The string "no" must not be taken for false. One field of the wrong type spoils the whole
    // account, and the error names that field.
    reply(with_context({{"data", {"AAEC", "base64"}}, {"executable", "no"}, {"lamports", 1}, {"owner", kTokenProgramId.to_base58()},
                        {"rentEpoch", 0}}));
    auto r = client.get_account_info(kNativeMintId);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to read getAccountInfo reply due to: field \"executable\" is not a boolean");
}

TEST_F(RpcClientTest, TimesOutAndRedactsTheUrl) {
    // A separate client, because the fixture's has neither the short deadline of 200 ms nor a key
    // in its URL.
    RpcClient impatient(server.url() + "/rpc?api-key=secret", Commitment::finalized, std::chrono::milliseconds(200));
    reply_raw(FakeReply::never_answer());
    // The steady clock only moves forward, so a change of the system time during the wait cannot
    // distort the measurement.
    const auto start = std::chrono::steady_clock::now();
    auto r = impatient.get_latest_blockhash();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    // Without the deadline the call would wait for ever; the bound leaves a loaded machine room.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(r.error().code, platform::ErrorCode::timed_out);
    // Timeout texts tend to name the URL, and the key sits in its query, so the word must not turn
    // up in the message.
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
}

// The generic call hands back the result as it came: this reply has no context wrapper, and none
// is demanded.
TEST_F(RpcClientTest, RawCallReturnsTheResult) {
    reply(json{{"solana-core", "2.1.0"}});
    auto r = client.call("getVersion", nlohmann::ordered_json::array());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["solana-core"], "2.1.0");
    EXPECT_EQ(last_request()["method"], "getVersion");
    // An empty parameter list must go out as [] and not as null or a missing field.
    EXPECT_EQ(last_request()["params"], json::array());
}

}  // namespace
}  // namespace solana
