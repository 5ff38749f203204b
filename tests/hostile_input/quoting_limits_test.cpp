// Outside texts of megabytes reaching error texts and log lines: each is quoted only up to the
// bound, with the size of the whole.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "common/shared_structs/quote.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "quillon/background/heartbeat.hpp"
#include "solana/rpc_client.hpp"
#include "solana/transaction_error.hpp"
#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace hostile_input {
namespace {

using fakes::FakeReply;

// Far above kLongestText, so a text that carried the whole input could not pass the length checks
// below.
constexpr std::size_t kHuge = 1'500'000;
const std::string kFiller(kHuge, 'x');

// Quoted texts stay within the bound plus the surrounding words.
constexpr std::size_t kLongestText = platform::kMaxQuoted + 600;

// Pins the edges of excerpt(): a text of exactly kMaxQuoted bytes comes back unchanged, and one
// byte more brings the cut and the suffix. The suffix gives the size of the whole text, not of the
// part left out.
TEST(QuotingLimits, ExcerptKeepsShortTextsAndCutsLongOnesAtACharacter) {
    EXPECT_EQ(platform::excerpt("short"), "short");
    EXPECT_EQ(platform::excerpt(std::string(platform::kMaxQuoted, 'a')), std::string(platform::kMaxQuoted, 'a'));
    EXPECT_EQ(platform::excerpt(std::string(platform::kMaxQuoted + 1, 'a')),
              std::string(platform::kMaxQuoted, 'a') + "... [" + std::to_string(platform::kMaxQuoted + 1) + " bytes]");
    // A two-byte character across the limit is left out whole.
    const std::string text = std::string(platform::kMaxQuoted - 1, 'a') + "\xC3\xA9" + "b";
    // The character takes the last byte allowed and the one after it, so the kept prefix is
    // kMaxQuoted - 1 bytes long while the suffix reports kMaxQuoted + 2.
    EXPECT_EQ(platform::excerpt(text), std::string(platform::kMaxQuoted - 1, 'a') + "... [" +
                                           std::to_string(text.size()) + " bytes]");
}

// Each case puts the filler in a different spot of an outside reply and returns the text made from
// it. Most lambdas read error() without checking the result first, so a new case needs an input
// that its reader refuses.
TEST(QuotingLimits, ErrorTextsQuoteABoundedPrefix) {
    struct Case {
        const char* name;
        std::function<std::string()> error_text;
    };
    const std::vector<Case> cases = {
        {"aggregator error body",
         [] {
             platform::HttpResponse reply;
             reply.status = 500;
             reply.body = kFiller;
             return common::clients::check_is_success(reply).error().display();
         }},
        {"JSON-RPC error message",
         [] {
             platform::HttpResponse reply;
             reply.status = 200;
             // The status is 200 and the envelope is valid JSON, so the error comes from the error
             // object itself and not from the HTTP status or the parser.
             reply.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":")" + kFiller + R"("}})";
             return solana::read_rpc_reply("getSlot", reply).error().message;
         }},
        {"JSON-RPC error code",
         [] {
             platform::HttpResponse reply;
             reply.status = 200;
             // The code is a string where JSON-RPC has an integer, which puts the filler in the
             // code and leaves the message short.
             reply.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":")" + kFiller + R"(","message":"m"}})";
             return solana::read_rpc_reply("getSlot", reply).error().message;
         }},
        {"JSON-RPC error without a message",
         [] {
             platform::HttpResponse reply;
             reply.status = 200;
             // The error is an array, so it has no message member to quote.
             reply.body = R"({"jsonrpc":"2.0","id":1,"error":[")" + kFiller + R"("]})";
             return solana::read_rpc_reply("getSlot", reply).error().message;
         }},
        {"transaction error",
         [] {
             // Built straight from parsed JSON, with no reader in between: here to_string() alone
             // has to keep the text short.
             return solana::TransactionError(nlohmann::json::parse(R"({"InstructionError":[0,{"BorshIoError":")" +
                                                                     kFiller + R"("}]})"))
                 .to_string();
         }},
        {"string of the wrong type",
         [] {
             return common::shared_structs::quote::read_quote_response(R"({"slippageBps":")" + kFiller + R"("})")
                 .error()
                 .message;
         }},
        {"unknown variant",
         [] {
             return common::shared_structs::quote::read_quote_response(R"({"swapMode":")" + kFiller + R"("})")
                 .error()
                 .message;
         }},
        {"decimal that is not one",
         [] {
             // A string is the right JSON type for this field, so the failure lies in its content
             // and not in its type.
             return common::shared_structs::quote::read_quote_response(R"({"priceImpactPct":")" + kFiller + R"("})")
                 .error()
                 .message;
         }},
        {"number that does not fit", [] {
             // The digits stand without quotes: this is one valid JSON number of 1.5 million
             // digits, too large for the field.
             return common::shared_structs::quote::read_quote_response(R"({"slippageBps":)" + std::string(kHuge, '9') +
                                                                       "}")
                 .error()
                 .message;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.error_text();
        EXPECT_LT(text.size(), kLongestText) << text.substr(0, 300);
        // A short text alone would also pass if it quoted nothing; the mark shows that the input
        // was quoted and then cut.
        EXPECT_NE(text.find("... ["), std::string::npos) << text.substr(0, 300);
    }
}

// Follows two oversized replies through real HTTP requests: one with a good status whose content
// is refused, one with status 500. The log capture starts before both calls, so the lines of
// either are checked below.
TEST(QuotingLimits, ServiceRepliesInErrorsAndLogLinesAreBounded) {
    fakes::FakeHttpServer server;
    test_support::LogCapture log;
    // The epoch is text that is no number, which makes the helper refuse the reply; the padding
    // only makes the body large.
    const std::string body = R"({"latest_halvora_epoch":"x","padding":")" + kFiller + R"("})";
    server.script("GET", "/merkle-root-update-signature", FakeReply::json(body));
    const common::clients::HalvoraStrategyServicesHelper signatures(server.url());
    const auto root = signatures.get_merkle_root();
    ASSERT_FALSE(root);
    EXPECT_LT(root.error().message.size(), kLongestText) << root.error().message.substr(0, 300);
    // The size named is that of the whole reply body, so it is larger than kHuge by the JSON
    // around the filler.
    EXPECT_NE(root.error().message.find("... [" + std::to_string(body.size()) + " bytes]"), std::string::npos);

    server.script("GET", "/heartbeat", FakeReply::text(500, kFiller));
    quillon::background::beat(platform::HttpClient(), server.url() + "/heartbeat");

    std::size_t errors = 0;
    for (const auto& entry : log.entries()) {
        EXPECT_LT(entry.text.size(), kLongestText) << entry.text.substr(0, 300);
        // The length bound holds for every captured line, but only error lines have to show a cut
        // quote.
        if (entry.level != spdlog::level::err) continue;
        ++errors;
        EXPECT_NE(entry.text.find(" bytes]"), std::string::npos) << entry.text.substr(0, 300);
    }
    // Guards the loop above: without the count, a run that logged no errors would pass its checks
    // unseen.
    EXPECT_EQ(errors, 2u);
}

// The request's address is logged before it is ever parsed: quoted with its control characters
// escaped and cut to an excerpt, it stays one bounded line that cannot pass for another.
TEST(QuotingLimits, TheRequestAddressIsLoggedQuotedEscapedAndBounded) {
    struct Case {
        const char* name;
        std::string pda;
        std::string shown;  // what follows the line's fixed words
    };
    const std::vector<Case> cases = {
        {"address", "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\""},
        {"forged line", "A\n[error] forged \"line\"\r\t\\", R"("A\n[error] forged \"line\"\r\t\\")"},
        {"control bytes", std::string("A\x01\x7f", 3), R"("A\u{1}\u{7f}")"},
        {"megabyte", std::string(1u << 20, 'P'), "\"" + std::string(128, 'P') + "... [1048576 bytes]\""},
    };
    fakes::FakeHttpServer server;
    // Every lookup is answered with 404, so the result is dropped; only the lines logged on the
    // way matter.
    server.set_default("GET", "/intent-signature", FakeReply::json("{}", 404));
    const common::clients::HalvoraStrategyServicesHelper signatures(server.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so that lines.front() is the first line of this request
        // and not of an earlier one.
        test_support::LogCapture log;
        (void)signatures.get_signature(
            common::clients::HalvoraStrategyServicesHelper::create_withdrawal_signature_query_param(c.pda));
        const auto lines = log.entries();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().text, "[NimbalSignatureClient] Requesting signature for PDA: " + c.shown);
        for (const auto& line : lines) {
            // A raw newline would let the forged case start a line of its own, reading like a real
            // error entry.
            EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text.substr(0, 300);
            EXPECT_LT(line.text.size(), kLongestText) << line.text.substr(0, 300);
        }
    }
}

}  // namespace
}  // namespace hostile_input
