/*
 * Tests a client that fetches swap quotes over GET /quote, turns a quote into swap instructions
 * over POST /swap-instructions, and checks reply statuses. The on-chain request built by
 * swap_request() supplies direction, amount and mint; the tests compare the exact query or body
 * that reaches a fake server, then the parsed result, the error text and the log lines. The
 * fixture shares one server, one log capture and one repeatable keeper key within a test. Tests
 * that script replies in a loop make a server per case, so that request counts start at zero. The
 * final test calls the reply check directly, with no server.
 */
#include "common/clients/zorvex_quote_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "solana/keypair.hpp"
#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using common::clients::ZorvexQuoteClient;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using test_support::LogCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace quote = common::shared_structs::quote;

// Characters that change meaning in a query, so the tests see the key travel form-encoded.
constexpr std::string_view kInternalKey = "s3cr3t/k+y&=";
// The key as the client must send it, with / as %2F, + as %2B, & as %26 and = as %3D. Left raw,
// the & would cut the key short and the + would be read as a space.
constexpr std::string_view kEncodedKey = "s3cr3t%2Fk%2By%26%3D";
constexpr std::string_view kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr std::string_view kToken = "So11111111111111111111111111111111111111112";
// The bank vault, as the address vectors generated with the reference library give it.
constexpr std::string_view kVault = "G7cwTbFtRnJ98UAjbFzih68BAuhwgkRHCV7TrNn6e8p8";

// Builds a 256-bit amount in little-endian order from its two lowest 64-bit limbs; the upper 16
// bytes stay zero. amount_bytes(7, 1) is 2^64 + 7: byte 0 is 7 and byte 8 is 1.
std::array<std::uint8_t, 32> amount_bytes(std::uint64_t low, std::uint64_t second_limb = 0) {
    std::array<std::uint8_t, 32> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(second_limb >> (8 * i));
    }
    return bytes;
}

// Fills the three fields these tests depend on. Direction 1 buys the token with USDC and direction
// 0 sells it for USDC, as the expected queries show.
onchain::SwapRequest swap_request(std::uint8_t direction, std::string_view mint_area = kToken,
                                  std::array<std::uint8_t, 32> amount = amount_bytes(1000)) {
    onchain::SwapRequest request;
    request.direction = direction;
    request.amount.bytes = amount;
    // std::ranges::copy puts no bound on the target, so mint_area must not be longer than
    // token_mint. A shorter text fills just the front of the field.
    std::ranges::copy(mint_area, request.token_mint.begin());
    return request;
}

// One reply serves each successful quote in these tests, whatever the request asked for. The query
// test recognises it by slippageBps 30 and contextSlot 77.
const std::string kQuoteBody = R"({"inputMint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","inAmount":"1000",)"
                               R"("outputMint":"So11111111111111111111111111111111111111112","outAmount":"990",)"
                               R"("otherAmountThreshold":"980","swapMode":"ExactIn","slippageBps":30,)"
                               R"("priceImpactPct":"0.0100","routePlan":[],"contextSlot":77,"timeTaken":0.5})";

struct Keeper {
    solana::Keypair keypair;
    std::string text;  // base58 of seed || public key
};

// Builds the key from the fixed seed 1, 2, ..., 32, so its address is the same in each run. The
// public key is derived from the seed, and the text form encodes the 32 seed bytes followed by the
// 32 public key bytes, 64 in total.
Keeper make_keeper() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    auto keypair = solana::Keypair::from_seed(seed);
    platform::Bytes full(seed.begin(), seed.end());
    full.insert(full.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
    return {*keypair, platform::base58_encode(full)};
}

class ZorvexQuoteClientTest : public ::testing::Test {
protected:
    ZorvexQuoteClient client(std::uint64_t max_accounts = 64, std::vector<std::string> exclude = {},
                             std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30)) {
        return ZorvexQuoteClient::create({fake.url(), std::string(kInternalKey), max_accounts,
                                          solana::KeeperSigner::from_base58(keeper.text), std::move(exclude), timeout});
    }

    std::vector<std::string> quote_queries() const {
        std::vector<std::string> out;
        for (const auto& request : fake.requests("GET", "/quote")) out.push_back(request.query);
        return out;
    }

    // Runs after each test body while logs is still alive, so the key check also covers tests that
    // say nothing about the key themselves. The raw and the encoded form are both looked for,
    // since either could end up in a line.
    void TearDown() override {
        // The access key travels in every query but must never reach a log line.
        for (const auto& line : logs.lines()) {
            EXPECT_THAT(line, ::testing::Not(HasSubstr(kInternalKey))) << line;
            EXPECT_THAT(line, ::testing::Not(HasSubstr(kEncodedKey))) << line;
        }
    }

    LogCapture logs;
    FakeHttpServer fake;
    Keeper keeper = make_keeper();
};

// ---- quote ------------------------------------------------------------------------------------------

struct QuoteCase {
    std::string name;
    onchain::SwapRequest request;
    std::int16_t user_slippage;
    std::uint16_t max_slippage;
    // With true the query carries slippageBps; with false it carries dynamicSlippage=true and the
    // two slippage values leave no trace in it.
    bool fixed;
    std::uint64_t max_accounts;
    std::uint64_t reduction;
    std::vector<std::string> exclude;
    std::string expected_query;
    // The room the caller's transaction leaves a route; none: the call without it.
    std::optional<std::uint64_t> account_budget = std::nullopt;
};

// The query for buying kToken with 1000 units of USDC, in the exact parameter order expected; rest
// fills the part between the amount and the key. Cases with another direction or amount spell out
// the whole query.
std::string usdc_to_token(std::string_view rest) {
    return fmt::format("inputMint={}&outputMint={}&amount=1000&{}&internal={}", kUsdc, kToken, rest, kEncodedKey);
}

TEST_F(ZorvexQuoteClientTest, QuoteQueryCarriesTheRequestInOrderWithTheKeyLast) {
    // Three NUL bytes after the tenth character. The expected query has the plain mint, so the
    // client must drop NULs inside the field and not just stop at the first one.
    const std::string nul_inside_mint = std::string(kToken.substr(0, 10)) + std::string(3, '\0') +
                                        std::string(kToken.substr(10));
    // The fixed slippage is the lower of user and cap, and 10 when that is zero or negative: 50
    // with cap 30 gives 30, 20 gives 20, and a user value of -1 or a cap of 0 gives 10. The
    // account limit is the lower of setting and budget, less the reduction and not below 0: 64, 45
    // and 10 give 35, while 64 less 70 gives 0. An amount of 2^64 + 7 is sent as 7.
    const std::vector<QuoteCase> cases = {
        {"dynamic slippage", swap_request(1), 50, 0, false, 64, 0, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=64&excludeDexes=")},
        {"fixed, capped", swap_request(1), 50, 30, true, 64, 0, {},
         usdc_to_token("slippageBps=30&maxAccounts=64&excludeDexes=")},
        {"fixed, user below cap", swap_request(1), 20, 30, true, 64, 0, {},
         usdc_to_token("slippageBps=20&maxAccounts=64&excludeDexes=")},
        {"fixed, negative user", swap_request(1), -1, 30, true, 64, 0, {},
         usdc_to_token("slippageBps=10&maxAccounts=64&excludeDexes=")},
        {"fixed, zero user", swap_request(1), 0, 30, true, 64, 0, {},
         usdc_to_token("slippageBps=10&maxAccounts=64&excludeDexes=")},
        {"fixed, zero cap", swap_request(1), 50, 0, true, 64, 0, {},
         usdc_to_token("slippageBps=10&maxAccounts=64&excludeDexes=")},
        {"token sold for USDC", swap_request(0), 50, 0, false, 64, 0, {},
         fmt::format("inputMint={}&outputMint={}&amount=1000&dynamicSlippage=true&maxAccounts=64&excludeDexes=&"
                     "internal={}",
                     kToken, kUsdc, kEncodedKey)},
        {"amount above 2^64", swap_request(1, kToken, amount_bytes(7, 1)), 50, 0, false, 64, 0, {},
         fmt::format("inputMint={}&outputMint={}&amount=7&dynamicSlippage=true&maxAccounts=64&excludeDexes=&"
                     "internal={}",
                     kUsdc, kToken, kEncodedKey)},
        {"NUL inside the mint field", swap_request(1, nul_inside_mint), 50, 0, false, 64, 0, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=64&excludeDexes=")},
        {"two excluded venues", swap_request(1), 50, 0, false, 64, 0, {"a", "b"},
         usdc_to_token("dynamicSlippage=true&maxAccounts=64&excludeDexes=a%2Cb")},
        {"one excluded venue with a space", swap_request(1), 50, 0, false, 64, 0, {"Raydium CLMM"},
         usdc_to_token("dynamicSlippage=true&maxAccounts=64&excludeDexes=Raydium+CLMM")},
        {"reduction", swap_request(1), 50, 0, false, 64, 10, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=54&excludeDexes=")},
        {"reduction beyond the limit", swap_request(1), 50, 0, false, 64, 70, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=0&excludeDexes=")},
        // The lower of the setting and the budget, less the reduction.
        {"budget below the setting", swap_request(1), 50, 0, false, 64, 0, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=45&excludeDexes="), 45},
        {"budget below the setting, reduced", swap_request(1), 50, 0, false, 64, 10, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=35&excludeDexes="), 45},
        {"budget above the setting", swap_request(1), 50, 0, false, 30, 5, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=25&excludeDexes="), 45},
        {"no room at all", swap_request(1), 50, 0, false, 64, 0, {},
         usdc_to_token("dynamicSlippage=true&maxAccounts=0&excludeDexes="), 0},
    };
    fake.set_default("GET", "/quote", FakeReply::json(kQuoteBody));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.request_count();
        const auto quoting = client(c.max_accounts, c.exclude);
        // Without a budget the last argument is left out, so the table covers both forms of the
        // call. A budget of 0 counts as given and leads to maxAccounts=0.
        auto quote = c.account_budget
                         ? quoting.get_solana_quote_for_strategy_service(c.request, c.user_slippage, c.max_slippage,
                                                                         c.fixed, c.reduction, *c.account_budget)
                         : quoting.get_solana_quote_for_strategy_service(c.request, c.user_slippage, c.max_slippage,
                                                                         c.fixed, c.reduction);
        ASSERT_TRUE(quote) << quote.error().message;
        EXPECT_EQ(quote->slippage_bps, 30);
        EXPECT_EQ(quote->context_slot, 77u);
        const auto seen = fake.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, "GET");
        EXPECT_EQ(seen.back().path, "/quote");
        EXPECT_EQ(seen.back().query, c.expected_query);
    }
}

TEST_F(ZorvexQuoteClientTest, InfoLineShowsTheWhole256BitAmount) {
    fake.set_default("GET", "/quote", FakeReply::json(kQuoteBody));
    std::array<std::uint8_t, 32> all_ones;
    all_ones.fill(0xff);
    // The amounts are 2^64 + 7, zero and 2^256 - 1: the first needs a second limb, and the last is
    // the largest value that 32 bytes can hold, with 78 decimal digits.
    const auto cases = std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>>{
        {amount_bytes(7, 1), "18446744073709551623"},
        {amount_bytes(0), "0"},
        {all_ones, "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
    };
    for (const auto& [amount, decimal] : cases) {
        logs.clear();
        ASSERT_TRUE(client().get_solana_quote_for_strategy_service(swap_request(1, kToken, amount), 0, 0, false, 0));
        EXPECT_EQ(logs.count("Starting to get solana quote for amount: " + decimal), 1u) << decimal;
        EXPECT_TRUE(logs.contains(spdlog::level::info, "Starting to get solana quote for amount: " + decimal));
    }
    // The last amount has all 256 bits set: only its low 64 bits travel.
    EXPECT_THAT(fake.requests().back().query, HasSubstr("&amount=18446744073709551615&"));
}

TEST_F(ZorvexQuoteClientTest, TooLargeRepliesLowerTheAccountLimitByFiveWithinTheCall) {
    // Pairs a reply text that makes the client try again with the start of the warning it logs.
    // The client finds the marker inside a longer text, as the words around it show.
    struct Marker {
        std::string body;
        std::string warning;
    };
    const std::vector<Marker> markers = {
        {"simulation: VersionedTransaction too large: 1300 bytes",
         "VersionedTransaction for quote is too large, reducing max accounts by 5, current current_max_accounts: "},
        {"route failed: decoded message is too large",
         "Decoded message is too large, reducing max accounts by 5, current current_max_accounts: "},
    };
    for (const auto& marker : markers) {
        SCOPED_TRACE(marker.body);
        // A new server per marker, since the scripted replies are used up in order and the request
        // list must hold just the three sends of this pass.
        FakeHttpServer server;
        server.script("GET", "/quote",
                      {FakeReply::text(400, marker.body), FakeReply::text(400, marker.body), FakeReply::json(kQuoteBody)});
        logs.clear();
        const auto quotes = ZorvexQuoteClient::create(
            {server.url(), std::string(kInternalKey), 64, solana::KeeperSigner::from_base58(keeper.text), {}});
        // A reduction of 10 on a setting of 64 makes the first limit 54; two too-large replies
        // then lower it to 49 and 44, and the third reply is a quote.
        auto quote = quotes.get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 10);
        ASSERT_TRUE(quote) << quote.error().message;

        const auto seen = server.requests("GET", "/quote");
        ASSERT_EQ(seen.size(), 3u);
        const std::array<std::string, 3> limits = {"54", "49", "44"};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].query, usdc_to_token("dynamicSlippage=true&maxAccounts=" + limits[i] + "&excludeDexes="));
        }
        // Each warning shows the limit that was just refused, not the next one, hence 54 and 49
        // but no line for 44.
        EXPECT_TRUE(logs.contains(spdlog::level::warn, marker.warning + "54"));
        EXPECT_TRUE(logs.contains(spdlog::level::warn, marker.warning + "49"));
        EXPECT_EQ(logs.count("current_max_accounts"), 2u);
        EXPECT_EQ(logs.count("Starting to get solana quote"), 1u);  // once per call, not per send
    }
}

TEST_F(ZorvexQuoteClientTest, TooLargeBelowFiveAccountsEndsTheCall) {
    const std::string body = "VersionedTransaction too large";
    fake.set_default("GET", "/quote", FakeReply::text(400, body));
    // The limits run 15, 10, 5, 0. At 0 there are not five accounts left to take away, so the
    // fourth too-large reply is returned as the error.
    auto quote = client(15).get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 0);
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error().message, "Request failed with status 400 Bad Request: " + body);

    const auto queries = quote_queries();  // 15 / 5 + 1 exchanges: a limit of exactly 5 is still lowered
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_THAT(queries[0], HasSubstr("maxAccounts=15&"));
    EXPECT_THAT(queries[1], HasSubstr("maxAccounts=10&"));
    EXPECT_THAT(queries[2], HasSubstr("maxAccounts=5&"));
    EXPECT_THAT(queries[3], HasSubstr("maxAccounts=0&"));
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to deserialize quote response: Request failed with status 400 Bad Request: " + body));
    EXPECT_EQ(logs.count("Failed to deserialize quote response"), 1u);
}

TEST_F(ZorvexQuoteClientTest, QuoteErrorsAreLoggedOnceAndReturned) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string expected_text;  // exact when it does not end in "...", else its prefix
    };
    // The first three cases fail on the status; the last two pass the status check and fail on
    // parsing. The too-large marker is matched with its capitals, so the same words in small
    // letters cause no second send. A status without a known name gets a fixed placeholder where
    // the name would stand.
    const std::vector<Case> cases = {
        {"server error", FakeReply::text(500, "boom"), "Request failed with status 500 Internal Server Error: boom"},
        {"unknown status", FakeReply::text(599, "odd"), "Request failed with status 599 <unknown status code>: odd"},
        {"case differs from the marker", FakeReply::text(400, "versionedtransaction too large"),
         "Request failed with status 400 Bad Request: versionedtransaction too large"},
        {"body not a quote", FakeReply::json(R"({"inputMint":"x"})"), "Failed to deserialize response: ..."},
        {"body not JSON", FakeReply::text(200, "<html>"), "Failed to deserialize response: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.script("GET", "/quote", c.reply);
        logs.clear();
        const auto quotes = ZorvexQuoteClient::create(
            {server.url(), std::string(kInternalKey), 64, solana::KeeperSigner::from_base58(keeper.text), {}});
        auto quote = quotes.get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 0);
        ASSERT_FALSE(quote);
        // Cuts off the three dots and compares the start, because the parser's own wording
        // follows. The size check asks for more than three characters after the prefix, so an
        // empty cause would fail.
        if (c.expected_text.ends_with("...")) {
            EXPECT_THAT(quote.error().message, StartsWith(c.expected_text.substr(0, c.expected_text.size() - 3)));
            EXPECT_GT(quote.error().message.size(), c.expected_text.size());
        } else {
            EXPECT_EQ(quote.error().message, c.expected_text);
        }
        EXPECT_EQ(server.request_count(), 1u);
        const auto lines = logs.entries();
        ASSERT_EQ(std::ranges::count(lines, spdlog::level::err, &test_support::CapturedLine::level), 1);
        EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to deserialize quote response: " + quote.error().message));
    }
}

TEST_F(ZorvexQuoteClientTest, QuoteWithoutReplyEndsTheCallWithOneLoggedErrorAndNoResend) {
    fake.set_default("GET", "/quote", FakeReply::drop_connection());
    auto quote = client().get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 0);
    ASSERT_FALSE(quote);
    EXPECT_EQ(fake.request_count(), 1u);
    // The address in the message stops before the query, which is where the key travels; the next
    // check makes sure that the encoded key is absent.
    EXPECT_THAT(quote.error().message, HasSubstr("GET " + fake.url() + "/quote failed due to: "));
    EXPECT_THAT(quote.error().message, ::testing::Not(HasSubstr(kEncodedKey)));
    EXPECT_EQ(logs.count("Failed to send quote request to Zorvex quote API: " + quote.error().message), 1u);
}

TEST_F(ZorvexQuoteClientTest, SilentAggregatorIsBoundedByTheRequestTimeout) {
    fake.set_default("GET", "/quote", FakeReply::never_answer());
    const auto start = std::chrono::steady_clock::now();
    auto quote = client(64, {}, 1s).get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(quote);
    EXPECT_GE(elapsed, 900ms);  // waited for the bound, give or take the transfer timer
    EXPECT_LT(elapsed, 10s);
    // On a loaded machine the fake may read the request only after the client gave up on it.
    EXPECT_TRUE(fake.wait_for_requests(1, 30s));
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to send quote request to Zorvex quote API: "));
}

TEST_F(ZorvexQuoteClientTest, KeyEchoedByTheAggregatorIsConcealed) {
    // The reply repeats the key in both forms, and both must come back replaced. TearDown looks
    // for the same two forms in the log, so the returned message and the logged one are both
    // covered.
    const std::string echo = fmt::format("bad request internal={} raw={}", kEncodedKey, kInternalKey);
    fake.set_default("GET", "/quote", FakeReply::text(400, echo));
    auto quote = client().get_solana_quote_for_strategy_service(swap_request(1), 50, 0, false, 0);
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error().message,
              "Request failed with status 400 Bad Request: bad request internal=<redacted> raw=<redacted>");
}

TEST_F(ZorvexQuoteClientTest, MintFieldThatIsNotUtf8FailsBeforeAnyRequest) {
    // Byte 0xff cannot occur in UTF-8, so the mint text cannot be read and the call ends before
    // the server sees a request. The wording of the error is left open.
    auto quote = client().get_solana_quote_for_strategy_service(swap_request(1, "abc\xff"), 50, 0, false, 0);
    ASSERT_FALSE(quote);
    EXPECT_FALSE(quote.error().message.empty());
    EXPECT_EQ(fake.request_count(), 0u);
}

// ---- swap instructions ------------------------------------------------------------------------------

quote::ZorvexQuoteResponse sample_quote() {
    // The local name quote does not get in the way of the namespace: before :: the compiler looks
    // up namespaces and types, not variables. The dereference below needs the parse to succeed, so
    // kQuoteBody must stay a valid quote.
    auto quote = quote::read_quote_response(kQuoteBody);
    EXPECT_TRUE(quote);
    return *quote;
}

// Writes a reply whose swap instruction lists the vault twice, once as a signer and once as
// writable, each time after an entry for another key; a setup instruction lists it once more. In
// the format string {1} is the vault and {2} the other key, and doubled braces are how fmt writes
// a literal one.
std::string swap_instructions_body(const solana::Pubkey& vault, const solana::Pubkey& other) {
    const auto b58 = [](const solana::Pubkey& key) { return key.to_base58(); };
    return fmt::format(
        R"({{"computeBudgetInstructions":[],)"
        R"("setupInstructions":[{{"programId":"{0}","accounts":[{{"pubkey":"{1}","isSigner":false,"isWritable":true}}],"data":""}}],)"
        R"("swapInstruction":{{"programId":"{0}","accounts":[)"
        R"({{"pubkey":"{2}","isSigner":false,"isWritable":false}},)"
        R"({{"pubkey":"{1}","isSigner":true,"isWritable":false}},)"
        R"({{"pubkey":"{2}","isSigner":false,"isWritable":true}},)"
        R"({{"pubkey":"{1}","isSigner":false,"isWritable":true}}],"data":"AQID"}},)"
        R"("otherInstructions":[],"addressLookupTableAddresses":["{2}"],)"
        R"("prioritizationFeeLamports":0,"computeUnitLimit":1400000}})",
        std::string(kToken), b58(vault), b58(other));
}

// The body is compared as text, so field order, nulls and spacing count. The quote's slippage
// appears twice, inside quoteResponse and as maxBps, and both must follow the quote that is passed
// in.
std::string expected_swap_body(const std::string& user, const quote::ZorvexQuoteResponse& quote,
                               const std::string& destination) {
    return fmt::format(
        R"({{"userPublicKey":"{}","quoteResponse":{},"wrapAndUnwrapSol":false,)"
        R"("allowOptimizedWrappedSolTokenAccount":false,"feeAccount":null,"destinationTokenAccount":"{}",)"
        R"("trackingAccount":null,"computeUnitPriceMicroLamports":null,"prioritizationFeeLamports":null,)"
        R"("dynamicComputeUnitLimit":true,"asLegacyTransaction":false,"useSharedAccounts":null,)"
        R"("useTokenLedger":false,"skipUserAccountsRpcCalls":true,"keyedUiAccounts":null,)"
        R"("programAuthorityId":null,"dynamicSlippage":{{"minBps":null,"maxBps":{}}},)"
        R"("blockhashSlotsToExpiry":null,"correctLastValidBlockHeight":false}})",
        user, platform::json::dump(quote::to_json(quote)), destination, quote.slippage_bps);
}

TEST_F(ZorvexQuoteClientTest, VaultAddressIsTheBankVault) {
    EXPECT_EQ(client().vault_pda().to_base58(), kVault);
}

TEST_F(ZorvexQuoteClientTest, SwapInstructionsBodyAndUserForEachFillKind) {
    const auto vault = client().vault_pda();
    const auto other = *solana::Pubkey::from_base58(kUsdc);
    const auto destination = *solana::Pubkey::from_base58("4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T");
    fake.set_default("POST", "/swap-instructions", FakeReply::json(swap_instructions_body(vault, other)));
    auto quote_response = sample_quote();
    // 57 differs from the 30 of the sample, so the body can match only if the client takes the
    // slippage from the quote it was given.
    quote_response.slippage_bps = 57;

    struct Case {
        std::string name;
        bool transfer_fee;
        std::uint8_t direction;
        bool swaps_on_vault;
    };
    // A fee token that is sold (transfer_fee true, direction 0) is swapped on the vault. A fee
    // token bought, or a plain token sold, has the keeper as the user, so neither condition is
    // enough alone.
    const std::vector<Case> cases = {
        {"delegate fill: fee token sold for USDC", true, 0, true},
        {"fee token bought with USDC", true, 1, false},
        {"plain token sold for USDC", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.request_count();
        auto response =
            client().get_solana_swap_instructions(quote_response, swap_request(c.direction), c.transfer_fee, destination);
        ASSERT_TRUE(response) << response.error().message;

        const auto seen = fake.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().path, "/swap-instructions");
        EXPECT_EQ(seen.back().query, "internal=" + std::string(kEncodedKey));
        EXPECT_THAT(seen.back().header("Content-Type").value_or(""), StartsWith("application/json"));
        const std::string user = c.swaps_on_vault ? vault.to_base58() : keeper.keypair.pubkey().to_base58();
        EXPECT_EQ(seen.back().body, expected_swap_body(user, quote_response, destination.to_base58()));

        // The swap instruction's vault entries go to the keeper only when the swap is made on
        // the vault; flags and order stay, and other instructions are untouched.
        const auto& accounts = response->swap_instruction.accounts;
        ASSERT_EQ(accounts.size(), 4u);
        const auto& expected_vault_slot = c.swaps_on_vault ? keeper.keypair.pubkey() : vault;
        EXPECT_EQ(accounts[0], (solana::AccountMeta{other, false, false}));
        EXPECT_EQ(accounts[1], (solana::AccountMeta{expected_vault_slot, true, false}));
        EXPECT_EQ(accounts[2], (solana::AccountMeta{other, false, true}));
        EXPECT_EQ(accounts[3], (solana::AccountMeta{expected_vault_slot, false, true}));
        EXPECT_EQ(response->setup_instructions.at(0).accounts.at(0).pubkey, vault);
        // AQID in the reply is base64 for the bytes 1, 2, 3.
        EXPECT_EQ(response->swap_instruction.data, (platform::Bytes{1, 2, 3}));
        EXPECT_EQ(response->compute_unit_limit, 1400000u);
    }
    EXPECT_EQ(logs.count("Starting to get swap instructions"), cases.size());
}

TEST_F(ZorvexQuoteClientTest, SwapInstructionsErrorsKeepTheReplyInTheirText) {
    const auto destination = client().vault_pda();
    struct Case {
        std::string name;
        FakeReply reply;
        std::string client_error;  // prefix when it ends in "..."
    };
    // The too-large text that makes the quote call send again is a plain error here: the body of
    // this request carries no account limit that could be lowered, so a single request is
    // expected.
    const std::vector<Case> cases = {
        {"not found", FakeReply::text(404, "no route"), "Request failed with status 404 Not Found: no route"},
        {"too large", FakeReply::text(400, "VersionedTransaction too large: 1290 > 1232"),
         "Request failed with status 400 Bad Request: VersionedTransaction too large: 1290 > 1232"},
        {"unreadable", FakeReply::json(R"({"swapInstruction":null})"), "Failed to deserialize response: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.script("POST", "/swap-instructions", c.reply);
        logs.clear();
        const auto quotes = ZorvexQuoteClient::create(
            {server.url(), std::string(kInternalKey), 64, solana::KeeperSigner::from_base58(keeper.text), {}});
        auto response = quotes.get_solana_swap_instructions(sample_quote(), swap_request(0), false, destination);
        ASSERT_FALSE(response);
        const std::string prefix = "Failed to deserialize swap-instructions response: ";
        if (c.client_error.ends_with("...")) {
            EXPECT_THAT(response.error().message,
                        StartsWith(prefix + c.client_error.substr(0, c.client_error.size() - 3)));
        } else {
            EXPECT_EQ(response.error().message, prefix + c.client_error);
        }
        // The logged text has the words due to between its prefix and the cause, and the returned
        // text does not. The cause is therefore cut out and put behind the other prefix.
        const std::string client_error = response.error().message.substr(prefix.size());
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  "Failed to deserialize swap-instructions response due to: " + client_error));
        EXPECT_EQ(server.request_count(), 1u);  // no re-send on this call
    }
}

TEST_F(ZorvexQuoteClientTest, SwapInstructionsWithoutReplyReturnTheTransportErrorUnlogged) {
    fake.set_default("POST", "/swap-instructions", FakeReply::drop_connection());
    auto response = client().get_solana_swap_instructions(sample_quote(), swap_request(0), false, client().vault_pda());
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message, HasSubstr("POST " + fake.url() + "/swap-instructions failed due to: "));
    EXPECT_EQ(fake.request_count(), 1u);
    // Unlike the quote call, this one logs no error when the connection drops; the message reaches
    // the caller alone, who has to log it if it should be seen.
    const auto lines = logs.entries();
    EXPECT_EQ(std::ranges::count(lines, spdlog::level::err, &test_support::CapturedLine::level), 0);
}

TEST_F(ZorvexQuoteClientTest, KeeperKeypairThatDoesNotDecodeFailsWithoutSendingOrQuotingIt) {
    const std::string bad_keypair = "3xAmpLe" + std::string(20, 'z');
    // Two ways to have no usable keeper: a text that does not decode, and a signer with nothing in
    // it. Building the client succeeds in both cases, and so does asking for the vault address;
    // the error appears when the swap call needs the key.
    for (const std::optional<std::string>& keypair : {std::optional<std::string>(bad_keypair), std::optional<std::string>()}) {
        const auto quotes = ZorvexQuoteClient::create(
            {fake.url(), std::string(kInternalKey), 64,
             keypair ? solana::KeeperSigner::from_base58(*keypair) : solana::KeeperSigner{}, {}});
        auto response = quotes.get_solana_swap_instructions(sample_quote(), swap_request(0), false, quotes.vault_pda());
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error().message, StartsWith("Failed to decode keeper keypair due to: "));
        EXPECT_THAT(response.error().message, ::testing::Not(HasSubstr(bad_keypair)));
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

// ---- reply check ------------------------------------------------------------------------------------

TEST(CheckIsSuccess, NonSuccessStatusCarriesTheBodyDecodedByItsCharset) {
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        std::string text;
    };
    // Some literals are split after a hex escape, because the escape takes in each hex digit that
    // follows and b is one. Texts with NUL bytes state their length, since a C string would end
    // early. The UTF-16 pair D83D DE00 is one character beyond 16 bits, and 00 68 00 leaves one
    // byte over, which becomes U+FFFD. A byte-order mark beats the label, so C3 A9 is read as
    // UTF-8 under iso-8859-1.
    const std::vector<Case> cases = {
        {"no content type", "", "abc", "abc"},
        {"invalid UTF-8 byte", "text/plain", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"truncated sequence at the end", "text/plain; charset=utf-8", "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"surrogate encoded in UTF-8", "", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"latin-1 label", "text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xC3\xA9"},
        {"quoted windows-1252 label", "text/plain;charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
        {"utf-16le label", "application/json; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
        {"utf-16be label, odd length", "text/plain; charset=UTF-16BE", std::string("\0h\0", 3), "h\xEF\xBF\xBD"},
        {"utf-16 surrogate pair", "text/plain; charset=utf-16le", std::string("\x3D\xD8\x00\xDE", 4),
         "\xF0\x9F\x98\x80"},
        {"unknown label falls back to UTF-8", "text/plain; charset=x-unknown", "\xC3\xA9", "\xC3\xA9"},
        {"UTF-8 byte-order mark dropped", "text/plain; charset=iso-8859-1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
        {"UTF-16 byte-order mark overrides", "text/plain; charset=utf-8", std::string("\xFE\xFF\0o\0k", 6), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpResponse reply;
        reply.status = 404;
        reply.body = c.body;
        // For the empty content type the header is left out altogether, which tests the fallback
        // to UTF-8 for a reply that has none.
        if (!c.content_type.empty()) reply.headers.emplace_back("content-type", c.content_type);
        auto checked = common::clients::check_is_success(reply);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, quote::ClientError::Kind::RequestFailed);
        EXPECT_EQ(checked.error().status, 404);
        // Broken input is replaced, not refused: the cut-off E2 82 gives one U+FFFD, while ED A0
        // 80, an encoded surrogate, gives three, one per byte.
        EXPECT_EQ(checked.error().body, c.text);
    }
    // Success is 200 to 299 with both ends included; 199 and 300 are the nearest values outside,
    // and a redirect such as 302 counts as a failure.
    for (long status : {200L, 204L, 299L}) {
        platform::HttpResponse reply;
        reply.status = status;
        EXPECT_TRUE(common::clients::check_is_success(reply)) << status;
    }
    for (long status : {199L, 300L, 302L}) {
        platform::HttpResponse reply;
        reply.status = status;
        EXPECT_FALSE(common::clients::check_is_success(reply)) << status;
    }
}

}  // namespace
