/*
 * Tests a client that asks an HTTP service for BLS signatures and merkle roots and then decodes
 * the answers into byte arguments. The JSON builders near the top feed both halves: the fixture
 * tests serve them from a fake HTTP server and check the request, the returned record, the error
 * text and the log lines, while the decoding tests parse them into records and spoil chosen
 * values. A reply has to be registered on the fake server before the question is asked. The last
 * test covers a separate helper that strips NUL bytes from text.
 */
#include "common/clients/halvora_strategy_services_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/helpers/halvora_helper.hpp"
#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using common::clients::HalvoraStrategyServicesHelper;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using test_support::LogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bls = common::shared_structs::bls_signature_struct;
namespace json = platform::json;

constexpr std::string_view kPda = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// Gives size consecutive byte values starting at first, cut to 8 bits by the cast: filled(3, 1) is
// 1, 2, 3 and filled(32, 200) ends at 231. Runs with different starts make a swapped or shifted
// field visible in a comparison.
platform::Bytes filled(std::size_t size, std::uint8_t first) {
    platform::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

std::string b58(std::size_t size, std::uint8_t first) { return platform::base58_encode(filled(size, first)); }

// A complete signature reply. The proof carries epoch 3 and the record carries current_epoch 9, so
// a test that expects 9 also shows which of the two was read.
json::Value signature_value() {
    json::Value proof = json::Value::object();
    // 4294967295 is 2^32 - 1, the largest index that still fits the 32 bits the decoder accepts;
    // the failing case further down uses the next number.
    proof["leaf_index"] = 4294967295ULL;
    proof["proof_hashes"] = json::Value::array({b58(32, 100), b58(32, 200)});
    proof["epoch"] = 3;
    json::Value value = json::Value::object();
    value["aggregated_signature"] = b58(32, 1);
    value["aggregated_pubkey"] = b58(64, 50);
    value["bump"] = 254;
    value["merkle_proof"] = proof;
    value["current_epoch"] = 9;
    value["evm_expanded_pubkey"] = "0xab";
    value["evm_expanded_signature"] = "0xcd";
    return value;
}

json::Value merkle_root_value() {
    json::Value value = json::Value::object();
    value["latest_halvora_epoch"] = 12;
    value["bls_merkle_root"] = b58(32, 7);
    value["leaf_index"] = 4294967295ULL;
    value["merkle_proof_hashes"] = json::Value::array({b58(32, 100)});
    value["aggregated_pubkey"] = b58(64, 50);
    value["aggregated_signature"] = b58(32, 1);
    value["bump"] = 255;
    value["evm_expanded_pubkey"] = "0xab";
    value["evm_expanded_signature"] = "0xcd";
    return value;
}

// Parses the builder's JSON into the typed record that the decoding tests start from. The
// dereference needs a successful parse, so signature_value() must stay a document that the reader
// accepts.
bls::SignatureResponse signature_response() { return *bls::read_signature_response(signature_value()); }
bls::MerkleRootResponse merkle_root_response() { return *bls::read_merkle_root_response(merkle_root_value()); }

// Gives each test its own log capture and fake server, since GoogleTest constructs a new fixture
// object per test. Request counts and log counts therefore start from zero, and the absolute
// numbers in the tests rely on that.
class SignatureClientTest : public ::testing::Test {
protected:
    HalvoraStrategyServicesHelper helper(std::chrono::nanoseconds timeout = 10s) const {
        return HalvoraStrategyServicesHelper(fake.url(), timeout);
    }

    LogCapture logs;
    FakeHttpServer fake;
};

// ---- questions ------------------------------------------------------------------------------------

TEST_F(SignatureClientTest, SignatureQueryNamesTheAddressAndTheRequestType) {
    struct Case {
        std::function<bls::SignatureQueryParam(std::string_view)> build;
        std::string type;
    };
    const std::vector<Case> cases = {
        {HalvoraStrategyServicesHelper::create_swap_signature_query_param, "Swap"},
        {HalvoraStrategyServicesHelper::create_withdrawal_signature_query_param, "Withdrawal"},
        {HalvoraStrategyServicesHelper::create_invalidate_signature_query_param, "RequestInvalidation"},
    };
    fake.set_default("GET", "/intent-signature", FakeReply::json(json::dump(signature_value())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto query = c.build(kPda);
        EXPECT_EQ(query.request_pda, kPda);
        auto response = helper().get_signature(query);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->current_epoch, 9u);
        const auto seen = fake.requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, "/intent-signature");
        EXPECT_EQ(seen.query, fmt::format("request_pda={}&request_type={}", kPda, c.type));
        EXPECT_TRUE(seen.body.empty());
    }
    EXPECT_EQ(logs.count(fmt::format("[NimbalSignatureClient] Requesting signature for PDA: \"{}\"", kPda)), 3u);
}

TEST_F(SignatureClientTest, MerkleRootQuestionHasNoQuery) {
    fake.set_default("GET", "/merkle-root-update-signature", FakeReply::json(json::dump(merkle_root_value())));
    auto response = helper().get_merkle_root();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->latest_halvora_epoch, 12u);
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/merkle-root-update-signature");
    EXPECT_TRUE(logs.contains(spdlog::level::info, "[NimbalSignatureClient] Requesting for merkle root"));
}

TEST_F(SignatureClientTest, RequestAddressIsSentAsOneEncodedValue) {
    fake.set_default("GET", "/intent-signature", FakeReply::json(json::dump(signature_value())));
    // Holds characters with a meaning in a query or a header: & and = would split the parameter, #
    // would end the query, and CR LF would start a new header line.
    const std::string hostile = "abc&x=1 #\r\nHost: evil";
    ASSERT_TRUE(helper().get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(hostile)));
    ASSERT_EQ(fake.request_count(), 1u);
    // The space travels as %20 and the line break as %0D%0A, so the value stays one parameter and
    // request_type still follows it as the second.
    EXPECT_EQ(fake.requests()[0].query, "request_pda=abc%26x%3D1%20%23%0D%0AHost%3A%20evil&request_type=Swap");
}

TEST_F(SignatureClientTest, BaseUrlIsUsedAsGiven) {
    // Set as the fallback, not for one path, because the request below goes to //intent-signature,
    // which is not the path the other tests register.
    fake.set_fallback(FakeReply::json(json::dump(signature_value())));
    // The client joins base URL and path without trimming, so a base that ends in a slash gives a
    // doubled slash in the request.
    const HalvoraStrategyServicesHelper trailing_slash(fake.url() + "/", 10s);
    ASSERT_TRUE(trailing_slash.get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda)));
    EXPECT_EQ(fake.requests().at(0).path, "//intent-signature");
}

TEST_F(SignatureClientTest, ReplyStatusIsNotLookedAt) {
    // A status of 500 with a readable record in the body: the record wins. The status comes into
    // play when the body is not the record, as the failure code test shows.
    fake.set_default("GET", "/intent-signature", FakeReply::json(json::dump(signature_value()), 500));
    auto response = helper().get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->aggregated_signature, b58(32, 1));
}

TEST_F(SignatureClientTest, SilentServerTimesOutAfterTheDeadlineNotSooner) {
    using Ask = std::function<platform::Result<void>(const HalvoraStrategyServicesHelper&)>;
    // ask reduces either question to Result<void>, because the two replies have different types
    // and the loop needs just the error. text is both the returned message and the logged one.
    struct Case {
        std::string path;
        Ask ask;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/intent-signature",
         [](const HalvoraStrategyServicesHelper& h) -> platform::Result<void> {
             auto r = h.get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda));
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "[NimbalSignatureClient] Timed out retrieving bls signature from server"},
        {"/merkle-root-update-signature",
         [](const HalvoraStrategyServicesHelper& h) -> platform::Result<void> {
             auto r = h.get_merkle_root();
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "[NimbalSignatureClient] Timed out retrieving merkle root from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fake.set_default("GET", c.path, FakeReply::never_answer());
        // Drops the lines of the previous question; both texts open alike, so the count of one at
        // the end of the loop would otherwise fail on the second pass.
        logs.clear();
        const auto start = std::chrono::steady_clock::now();
        auto answer = c.ask(helper(500ms));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.text);
        EXPECT_GE(elapsed, 500ms);
        // Without the deadline the question would wait for ever; a loaded machine gets room.
        EXPECT_LT(elapsed, 10s);
        EXPECT_TRUE(logs.contains(spdlog::level::err, c.text));
        EXPECT_EQ(logs.count("[NimbalSignatureClient] Timed out"), 1u);
    }
}

TEST_F(SignatureClientTest, DeadlineCoversASlowBodyToo) {
    // The reply comes, but long after the deadline: the question still ends at the deadline
    // (the bound is wide for a loaded machine, and far below the reply's 60 s).
    fake.set_default("GET", "/merkle-root-update-signature",
                     FakeReply::json(json::dump(merkle_root_value())).after(60s));
    const auto start = std::chrono::steady_clock::now();
    // With 200 ms against a reply delayed by 60 s, a result in under 10 s can come only from the
    // deadline.
    auto answer = helper(200ms).get_merkle_root();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "[NimbalSignatureClient] Timed out retrieving merkle root from server");
}

TEST_F(SignatureClientTest, DeadlineIsKeptOnTheHandedTimeSourceAndItsWaitTakesTheStop) {
    // A clock that stands still: whatever the transfer took, the deadline is a whole time-out
    // away on it, so the wait for it asks the time source for exactly the time-out.
    struct Case {
        std::string name;
        bool stopped;
    };
    const std::vector<Case> cases = {{"running", false}, {"stopping", true}};
    fake.set_default("GET", "/merkle-root-update-signature", FakeReply::never_answer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records each wait the client asks for, with the state of the stop token at that moment.
        // Declared before the time source and the client, so it outlives the lambda that refers to
        // it.
        std::vector<std::pair<std::chrono::nanoseconds, bool>> pauses;
        // The second function pins the monotonic clock to its epoch, so no time passes on it. The
        // third returns at once instead of sleeping, and reports false when a stop was requested.
        const platform::TimeSource still(
            [] { return std::int64_t{1'700'000'000'000}; }, [] { return platform::MonotonicClock::time_point{}; },
            [&pauses](std::chrono::nanoseconds duration, std::stop_token stop) {
                pauses.emplace_back(duration, stop.stop_requested());
                return !stop.stop_requested();
            });
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        // This local variable hides the fixture's helper() inside the loop. It uses the longer
        // constructor, which also takes the time source and the stop token.
        const HalvoraStrategyServicesHelper helper(fake.url(), 100ms, platform::HttpClient{}, still, stop.get_token());
        auto answer = helper.get_merkle_root();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "[NimbalSignatureClient] Timed out retrieving merkle root from server");
        EXPECT_EQ(answer.error().code, platform::ErrorCode::timed_out);
        // Exactly one wait of the full 100 ms is expected: the deadline lies at 0 + 100 ms and the
        // clock still reads 0. A client that polled in slices or read the real clock would leave a
        // different list.
        EXPECT_EQ(pauses, (std::vector<std::pair<std::chrono::nanoseconds, bool>>{{100ms, c.stopped}}));
    }
}

TEST_F(SignatureClientTest, ReplyThatIsNotTheRecordEchoesTheBody) {
    const std::string body = R"({"error":"request not found","code":404})";
    fake.set_default("GET", "/intent-signature", FakeReply::json(body, 404));
    // This reply holds one of the needed fields and lacks others. The message names the missing
    // latest_halvora_epoch, and the root text x, which is no valid root, is not complained about
    // at this stage.
    fake.set_default("GET", "/merkle-root-update-signature", FakeReply::json(R"({"bls_merkle_root":"x"})"));

    auto signature = helper().get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda));
    ASSERT_FALSE(signature);
    // The message has layers: which question failed, which step failed and the cause, followed by
    // the reply body byte for byte. The HTTP status itself is not part of it.
    EXPECT_EQ(signature.error().message,
              "[NimbalSignatureClient] Failed to get signature from bls signature server due to: Failed to deserialize "
              "signature response body from server due to: missing field `aggregated_signature`. Server responded "
              "with: " + body);

    auto root = helper().get_merkle_root();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message,
              "[NimbalSignatureClient] Failed to get merkle root from bls signature server due to: Failed to "
              "deserialize merkle root response body from server due to: missing field `latest_halvora_epoch`. Server "
              "responded with: {\"bls_merkle_root\":\"x\"}");

    // The logged line is the returned text, once each.
    EXPECT_EQ(logs.count(signature.error().message), 1u);
    // Counting by the full returned text shows that log and result carry the same message and that
    // no layer logs it a second time.
    EXPECT_EQ(logs.count(root.error().message), 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, root.error().message));
}

TEST_F(SignatureClientTest, BodyThatIsNotJsonAndMissingReplyAreReportedWithTheirLayers) {
    fake.set_default("GET", "/intent-signature", FakeReply::text(502, "<html>bad gateway</html>"));
    fake.set_default("GET", "/merkle-root-update-signature", FakeReply::drop_connection());

    auto signature = helper().get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda));
    ASSERT_FALSE(signature);
    EXPECT_THAT(signature.error().message,
                StartsWith("[NimbalSignatureClient] Failed to get signature from bls signature server due to: "
                           "Failed to read response body as JSON due to: "));

    auto root = helper().get_merkle_root();
    ASSERT_FALSE(root);
    // The sentence about the merkle root is expected twice: one layer wraps the transport error
    // with it and the next wraps the result again. The transport's own text begins at GET.
    EXPECT_THAT(root.error().message,
                StartsWith("[NimbalSignatureClient] Failed to get merkle root from bls signature server due to: "
                           "Failed to get merkle root from bls signature server due to: GET "));
    EXPECT_THAT(root.error().message, HasSubstr("/merkle-root-update-signature"));
    EXPECT_THAT(root.error().message, EndsWith("."));
    EXPECT_EQ(fake.request_count(), 2u);  // nothing is retried
}

// The code of a failed question tells the caller whether the service answered about the request: a
// reply that is not the record under 5xx, 408 or 429, a dropped connection and a time-out are
// outages, and so are 401 and 403 (our key, a proxy in the way) and a 200 whose body is no JSON (a
// proxy's page); a JSON body that is not the record under any other status is the service's answer.
// The texts are those of the tests above.
TEST_F(SignatureClientTest, FailureCodeSaysWhetherTheServiceAnswered) {
    using platform::ErrorCode;
    struct Case {
        const char* what;
        FakeReply reply;
        ErrorCode code;
    };
    // The body counts differently by status. Plain text under 400 is refused, while plain text
    // under 200 is unavailable. JSON that is not the record is refused under 200, 400 and 404, but
    // unavailable under 401, 403, 429 and 503.
    const std::vector<Case> cases = {
        {"500 with a text body", FakeReply::text(500, "down"), ErrorCode::unavailable},
        {"502 with an HTML body", FakeReply::text(502, "<html>bad gateway</html>"), ErrorCode::unavailable},
        {"503 with a JSON body that is not the record", FakeReply::json(R"({"error":"busy"})", 503),
         ErrorCode::unavailable},
        {"408", FakeReply::text(408, "slow"), ErrorCode::unavailable},
        {"429", FakeReply::json(R"({"error":"rate limited"})", 429), ErrorCode::unavailable},
        {"connection dropped", FakeReply::drop_connection(), ErrorCode::unavailable},
        {"no answer within the deadline", FakeReply::never_answer(), ErrorCode::timed_out},
        {"404 with a JSON body", FakeReply::json(R"({"error":"request not found","code":404})", 404),
         ErrorCode::refused},
        {"400 with a text body", FakeReply::text(400, "bad request"), ErrorCode::refused},
        {"200 with a body that is not JSON", FakeReply::text(200, "garbage"), ErrorCode::unavailable},
        {"200 with a proxy's HTML page", FakeReply::text(200, "<html><body>Sign in</body></html>"),
         ErrorCode::unavailable},
        {"401 with a text body", FakeReply::text(401, "unauthorized"), ErrorCode::unavailable},
        {"401 with a JSON body", FakeReply::json(R"({"error":"invalid api key"})", 401), ErrorCode::unavailable},
        {"403 with an HTML body", FakeReply::text(403, "<html>forbidden</html>"), ErrorCode::unavailable},
        {"403 with a JSON body", FakeReply::json(R"({"error":"forbidden"})", 403), ErrorCode::unavailable},
        {"400 with a JSON refusal", FakeReply::json(R"({"error":"request cannot be signed"})", 400),
         ErrorCode::refused},
        {"200 with JSON that is not the record", FakeReply::json(R"({"bls_merkle_root":"x"})"), ErrorCode::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set_default("GET", "/intent-signature", c.reply);
        fake.set_default("GET", "/merkle-root-update-signature", c.reply);
        // Only the silent service is meant to meet the deadline; the others answer at once, and a
        // loaded machine must not turn their answers into time-outs.
        const auto deadline = c.code == ErrorCode::timed_out ? 300ms : 30000ms;
        auto signature = helper(deadline).get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param(kPda));
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().code, c.code) << signature.error().message;
        if (c.code != ErrorCode::timed_out) {
            EXPECT_THAT(signature.error().message,
                        StartsWith("[NimbalSignatureClient] Failed to get signature from bls signature server due to: "));
        }
        auto root = helper(deadline).get_merkle_root();
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error().code, c.code) << root.error().message;
    }
}

// ---- decoding ---------------------------------------------------------------------------------------

TEST(ExtractSignatureArguments, DecodesEveryValue) {
    auto arguments = HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(signature_response());
    ASSERT_TRUE(arguments) << arguments.error().message;
    // std::ranges::equal compares length and content but not container type, so the decoded value
    // and the Bytes from filled() need not be of the same type.
    EXPECT_TRUE(std::ranges::equal(arguments->aggregated_pubkey, filled(64, 50)));
    EXPECT_TRUE(std::ranges::equal(arguments->aggregated_signature, filled(32, 1)));
    EXPECT_EQ(arguments->leaf_index, 4294967295u);
    ASSERT_EQ(arguments->proof_hashes.size(), 2u);
    EXPECT_TRUE(std::ranges::equal(arguments->proof_hashes[0], filled(32, 100)));
    EXPECT_TRUE(std::ranges::equal(arguments->proof_hashes[1], filled(32, 200)));
    EXPECT_EQ(arguments->current_epoch, 9u);

    // A proof with no hashes is valid and gives an empty list; a proof that is absent altogether
    // is an error, as the next test shows.
    auto empty_proof = signature_response();
    empty_proof.merkle_proof->proof_hashes.clear();
    auto without_hashes = HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(empty_proof);
    ASSERT_TRUE(without_hashes);
    EXPECT_TRUE(without_hashes->proof_hashes.empty());
}

TEST(ExtractSignatureArguments, FailsAtTheFirstBadValueWithItsText) {
    struct Case {
        std::string name;
        std::function<void(bls::SignatureResponse&)> spoil;
        std::string text;
    };
    // The table also fixes the order of the checks: a bad public key is reported before a bad
    // signature, and a missing proof before a missing epoch. 4294967296 is 2^32, one above the
    // largest index. The base58 alphabet has no 0 and no small l, so ab0c fails at position 2 and
    // l1 at position 0.
    const std::vector<Case> cases = {
        {"pubkey of 63 bytes", [](auto& r) { r.aggregated_pubkey = b58(63, 1); }, "could not convert slice to array"},
        {"pubkey of 65 bytes", [](auto& r) { r.aggregated_pubkey = b58(65, 1); }, "could not convert slice to array"},
        {"pubkey not base58", [](auto& r) { r.aggregated_pubkey = "ab0c"; }, "invalid base58 character at position 2"},
        {"signature of 31 bytes", [](auto& r) { r.aggregated_signature = b58(31, 1); },
         "Invalid length for BLS public key"},
        {"signature of 33 bytes", [](auto& r) { r.aggregated_signature = b58(33, 1); },
         "Invalid length for BLS public key"},
        {"bad pubkey reported before bad signature",
         [](auto& r) {
             // Both values are too short here and the expected text is the one for the public key,
             // so this case would fail if the two checks changed places.
             r.aggregated_pubkey = b58(10, 1);
             r.aggregated_signature = b58(10, 1);
         },
         "could not convert slice to array"},
        {"no proof, no epoch",
         [](auto& r) {
             r.merkle_proof.reset();
             r.current_epoch.reset();
         },
         "Merkle proof not found"},
        {"no epoch", [](auto& r) { r.current_epoch.reset(); }, "Current epoch not found"},
        {"leaf index above 32 bits", [](auto& r) { r.merkle_proof->leaf_index = 4294967296; },
         "Merkle proof leaf index 4294967296 does not fit in 32 bits"},
        {"hash not base58", [](auto& r) { r.merkle_proof->proof_hashes[1] = "l1"; },
         "Failed to decode merkle proof hashes: invalid base58 character at position 0"},
        {"hash of 3 bytes", [](auto& r) { r.merkle_proof->proof_hashes[0] = platform::base58_encode(filled(3, 1)); },
         "Failed to convert merkle proof hashes to array: [1, 2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record per pass, so the damage of one case does not reach the next.
        auto response = signature_response();
        c.spoil(response);
        auto arguments = HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(response);
        ASSERT_FALSE(arguments);
        EXPECT_EQ(arguments.error().message, c.text);
    }
}

TEST(ExtractMerkleRootArguments, DecodesEveryValueAndFailsOnBadOnes) {
    auto arguments =
        HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(merkle_root_response());
    ASSERT_TRUE(arguments) << arguments.error().message;
    ASSERT_EQ(arguments->merkle_proof_hashes.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(arguments->merkle_proof_hashes[0], filled(32, 100)));
    EXPECT_TRUE(std::ranges::equal(arguments->aggregated_pubkey, filled(64, 50)));
    EXPECT_TRUE(std::ranges::equal(arguments->aggregated_signature, filled(32, 1)));
    EXPECT_TRUE(std::ranges::equal(arguments->merkle_root, filled(32, 7)));
    EXPECT_EQ(arguments->epoch, 12u);
    EXPECT_EQ(arguments->leaf_index, 4294967295u);

    struct Case {
        std::string name;
        std::function<void(bls::MerkleRootResponse&)> spoil;
        std::string text;
    };
    // A root or hash of the wrong length is shown with its decoded bytes: a root from filled(2, 9)
    // gives [9, 10]. The 33-byte hash is appended after a good one, so the decoder must check
    // hashes past the first, and its text lists 0 to 32. A capital O is not in the base58 alphabet
    // and fails at position 0.
    const std::vector<Case> cases = {
        {"pubkey of 65 bytes", [](auto& r) { r.aggregated_pubkey = b58(65, 1); }, "could not convert slice to array"},
        {"signature of 31 bytes", [](auto& r) { r.aggregated_signature = b58(31, 1); },
         "Invalid length for BLS public key"},
        {"root of 2 bytes", [](auto& r) { r.bls_merkle_root = platform::base58_encode(filled(2, 9)); },
         "Failed to convert merkle root to array: [9, 10]"},
        {"root not base58", [](auto& r) { r.bls_merkle_root = "O"; },
         "Failed to decode merkle root: invalid base58 character at position 0"},
        {"hash of 33 bytes", [](auto& r) { r.merkle_proof_hashes.push_back(b58(33, 0)); },
         "Failed to convert merkle proof hashes to array: [" +
             fmt::format("{}", fmt::join(filled(33, 0), ", ")) + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = merkle_root_response();
        c.spoil(response);
        auto spoiled = HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(response);
        ASSERT_FALSE(spoiled);
        EXPECT_EQ(spoiled.error().message, c.text);
    }
}

TEST(BytesToStringWithoutPadding, RemovesEveryNulAndRefusesNonUtf8) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> text;  // none: fails with "Invalid String"
    };
    // The literal with zeros between letters needs its explicit length of 6, since a plain C
    // string would stop at the first NUL. abc plus 125 zeros makes a field of 128 bytes. Zeros are
    // dropped wherever they stand, so the letters close up to abc. Byte 255 cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"padded field", "abc" + std::string(125, '\0'), "abc"},
        {"zeros between letters", std::string("a\0b\0\0c", 6), "abc"},
        {"only zeros", std::string(128, '\0'), ""},
        {"multi-byte text", "\xC3\xA9t\xC3\xA9" + std::string(4, '\0'), "\xC3\xA9t\xC3\xA9"},
        {"byte 255", "ab\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = common::helpers::bytes_to_string_without_padding(platform::as_bytes(c.bytes));
        // Asks whether a text is expected, not whether it is empty: the field of zeros expects an
        // empty string and still takes this branch.
        if (c.text) {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message, "Invalid String");
        }
    }
}

}  // namespace
