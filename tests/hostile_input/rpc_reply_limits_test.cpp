// JSON-RPC replies built to hurt the reader: each must end in a clear error within loose time
// and memory bounds, never in a crash.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "solana/rpc_client.hpp"
#include "tests/hostile_input/bounds.hpp"
#include "tests/solana/vectors.hpp"
#include "fakes/fake_http_server.hpp"

namespace hostile_input {
namespace {

using fakes::FakeReply;

// Splices the result in as raw text with no escaping or checking, which lets a test send nesting
// that a JSON library might refuse to build or print.
std::string reply_with_result(const std::string& result) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
}

// Adds the context and value envelope around a result. Used with the helper above, a value of 5
// becomes {"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":5}}.
std::string with_context(const std::string& value) { return R"({"context":{"slot":1},"value":)" + value + "}"; }

// Gives each test its own server and client, so scripted replies don't carry over from one test to
// the next.
class RpcReplyLimits : public ::testing::Test {
protected:
    // Has to stay declared before the client, whose initializer asks the server for its URL.
    // Members are destroyed in reverse order, so the client also goes away first.
    fakes::FakeHttpServer server;
    // The path has to match the one the tests pass to script.
    solana::RpcClient client{server.url() + "/rpc"};

    // Loads the first v0 transaction of the shared vectors. The result is dereferenced without a
    // check, so that entry has to remain one that deserializes.
    static solana::VersionedTransaction transaction() {
        const auto vectors = solana::test::load_vectors("transactions.json");
        return *solana::VersionedTransaction::deserialize(solana::test::hex(vectors["v0"][0]["transaction"]));
    }
};

// Sends each body through the real client, from HTTP reply to typed result, with the excessive
// nesting placed where a different part of the reply is being read.
TEST_F(RpcReplyLimits, HostileRepliesEndInAClearError) {
    const auto tx = transaction();
    const std::vector<solana::Signature> signatures{tx.signatures[0]};
    using Call = std::function<platform::Status()>;
    // These wrappers reduce four result types to one Status so that a single loop can run them.
    // They capture locals by reference and must not outlive this test.
    const Call blockhash = [&]() -> platform::Status {
        auto r = client.get_latest_blockhash();
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const Call statuses = [&]() -> platform::Status {
        auto r = client.get_signature_statuses(signatures);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const Call simulation = [&]() -> platform::Status {
        auto r = client.simulate_transaction(tx, {});
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const Call account = [&]() -> platform::Status {
        auto r = client.get_account_info(solana::Pubkey{});
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Case {
        const char* name;
        std::string body;
        // Points at one of the wrappers above and selects the client method that has to read the
        // body.
        const Call* call;
        std::string error_part;
    };
    // Built once and copied into the four cases that nest arrays.
    const std::string deep = nested_arrays(90'000);
    const std::vector<Case> cases = {
        {"nested arrays in the error", R"({"jsonrpc":"2.0","id":1,"error":)" + deep + "}", &blockhash,
         "recursion limit exceeded"},
        {"nested arrays in a status err",
         reply_with_result(with_context(R"([{"slot":1,"confirmations":null,"err":)" + deep + "}]")), &statuses,
         "recursion limit exceeded"},
        {"nested arrays in the simulation value",
         reply_with_result(with_context(R"({"err":null,"logs":[],"returnData":)" + deep + "}")), &simulation,
         "recursion limit exceeded"},
        {"nested objects in the simulation err",
         reply_with_result(with_context(R"({"err":)" + nested_objects(35'000) + "}")), &simulation,
         "recursion limit exceeded"},
        {"nested arrays in account data",
         reply_with_result(with_context(R"({"lamports":1,"data":)" + deep + "}")), &account,
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply has to be in place before the call, because the call sends its request at
        // once.
        server.script("POST", "/rpc", FakeReply::json(c.body));
        platform::Status outcome;
        const auto cost = measure([&] { outcome = (*c.call)(); });
        EXPECT_TRUE(within_bounds(cost, c.body.size())) << describe(cost);
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().message.find(c.error_part), std::string::npos) << outcome.error().message;
        // A message that echoed the nested body would go past this limit.
        EXPECT_LT(outcome.error().message.size(), 1000u);
    }
}

// The two results differ in both hash and height, so silently taking either the first or the last
// would hand the caller one of two conflicting answers. Refusing the reply is the only accepted
// outcome.
TEST_F(RpcReplyLimits, ARepeatedKeyIsRefusedNotOverwritten) {
    const std::string good = with_context(R"({"blockhash":"11111111111111111111111111111111","lastValidBlockHeight":1})");
    const std::string bad = with_context(R"({"blockhash":"11111111111111111111111111111112","lastValidBlockHeight":2})");
    server.script("POST", "/rpc", FakeReply::json(R"({"jsonrpc":"2.0","id":1,"result":)" + good + R"(,"result":)" + bad + "}"));
    auto r = client.get_latest_blockhash();
    ASSERT_FALSE(r);
    // Only the beginning is compared, which leaves room for a position or other detail after the
    // field name.
    EXPECT_TRUE(r.error().message.starts_with(
                    "Failed to read getLatestBlockhash reply: not a JSON-RPC object due to: duplicate field `result`"))
        << r.error().message;
}

TEST(TransactionErrorLimits, RenderingADeepValueNeitherRecursesNorFails) {
    // Built in place: a value this deep cannot come out of the reader any more.
    nlohmann::json deep = nlohmann::json::object();
    // Each pass wraps the value in an object and an array, so 35,000 passes give 70,000 levels.
    // The move is essential: a copy would walk the whole value on each pass, and nlohmann copies
    // nested values recursively, which could exhaust the stack.
    for (int i = 0; i < 35'000; ++i) deep = nlohmann::json{{"InstructionError", nlohmann::json::array({0, std::move(deep)})}};
    const solana::TransactionError error(std::move(deep));
    std::string text;
    const auto cost = measure([&] { text = error.to_string(); });
    // There is no input text here, so the size passed is 0 and the cost has to stay within the
    // bounds for an empty input.
    EXPECT_TRUE(within_bounds(cost, 0)) << describe(cost);
    EXPECT_EQ(text, "<transaction error nested too deeply to render>");

    // An error of ordinary depth still renders in full.
    nlohmann::json shallow = "AccountInUse";
    // An object renders as its key with the array's elements in parentheses, so the first pass
    // gives Wrapped(AccountInUse) and ten passes give ten wrappers. The explicit array call keeps
    // the single element inside a list.
    for (int i = 0; i < 10; ++i) shallow = nlohmann::json{{"Wrapped", nlohmann::json::array({std::move(shallow)})}};
    EXPECT_EQ(solana::TransactionError(shallow).to_string(),
              "Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(Wrapped(AccountInUse))))))))))");
}

}  // namespace
}  // namespace hostile_input
