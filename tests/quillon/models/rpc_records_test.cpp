/*
 * Feeds literal JSON to the readers for RPC replies, bundle simulations, bundle statuses and the
 * tip floor, and pins the records they yield or the start of the error they report. Where a reader
 * takes both text and a parsed value, one helper runs the two forms on the same input and fails
 * the test when they disagree. Other tests pull an instruction index and a program error code out
 * of a failure message, and map numeric codes to named program errors. Error messages are mostly
 * compared as prefixes, because the text form appends a position.
 */
#include <gtest/gtest.h>

#include "quillon/models/jito_floor.hpp"
#include "quillon/models/rpc_response.hpp"
#include "quillon/models/solana_program_error_code.hpp"

namespace {

namespace json = platform::json;
using namespace quillon::models::rpc_response;
using namespace quillon::models::solana_program_error_code;
using quillon::models::jito_floor::read_jito_floor_response;

// Reads a reply from its text and from its parsed value; both must agree.
template <class ReadText, class ReadValue>
auto read_both_ways(std::string_view text, ReadText read_text, ReadValue read_value) {
    // The text form runs first and unconditionally, so malformed JSON still reaches the caller as
    // this result's error; the value form can only be compared when the text parses at all.
    auto from_text = read_text(text);
    auto parsed = json::parse(text);
    if (parsed) {
        auto from_value = read_value(*parsed);
        EXPECT_EQ(bool(from_text), bool(from_value)) << text;
        // Messages are compared only when both forms failed, because error() may not be called on
        // a result that holds a value. A one-sided failure has already been reported by the check
        // above.
        if (!from_text && !from_value) {
            // The same words; only the text form adds a position.
            EXPECT_TRUE(from_text.error().message.starts_with(from_value.error().message))
                << from_text.error().message << " / " << from_value.error().message;
        }
    }
    // Only success and message were compared here. Callers check the fields, and they do so on the
    // record read from text.
    return from_text;
}

// The lambdas fix the argument type: the reader is overloaded for text and for a parsed value, and
// an overloaded name alone can't be deduced as a template argument.
template <class Text>
auto simulation(Text text) {
    return read_both_ways(text, [](std::string_view t) { return read_bundle_simulation_reply(t); },
                          [](const json::Value& v) { return read_bundle_simulation_reply(v); });
}
template <class Text>
auto status(Text text) {
    return read_both_ways(text, [](std::string_view t) { return read_bundle_status_reply(t); },
                          [](const json::Value& v) { return read_bundle_status_reply(v); });
}

// A `value` of null and a missing `value` read the same, as an empty optional, while `context`
// stays required.
TEST(GenericRpcResponse, BundleSimulationReplyValueIsOptional) {
    for (std::string text : {R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":null},"id":1})",
                             R"({"jsonrpc":"2.0","result":{"context":{"slot":5}},"id":1})"}) {
        auto r = simulation(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->result.context.slot, 5u);
        EXPECT_FALSE(r->result.value);
    }
    auto with_value = simulation(R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":5},"value":{"b":1,"a":[2]}}})");
    ASSERT_TRUE(with_value);
    // `b` is dumped before `a`, so the free-form value keeps the key order of the reply instead of
    // sorting it.
    EXPECT_EQ(json::dump(*with_value->result.value), R"({"b":1,"a":[2]})");

    struct Case {
        std::string text;
        std::string error_prefix;
    };
    // An RPC error reply has no `result`, so it fails on that missing field and not with the code
    // -32602. The id must fit u64: -1 is refused for its value, 1.5 for its type. A JSON array is
    // taken as the positional form of the record, so two elements fail on length, three being
    // expected, and not on type.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})", "missing field `result`"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"value":null}})", "missing field `context`"},
        {R"({"jsonrpc":"2.0","id":-1,"result":{"context":{"slot":5}}})", "invalid value: integer `-1`, expected u64"},
        {R"({"jsonrpc":"2.0","id":1.5,"result":{"context":{"slot":5}}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"jsonrpc":"2.0","id":1,"id":1,"result":{"context":{"slot":5}}})", "duplicate field `id`"},
        {R"(["2.0",1])", "invalid length 2, expected struct GenericRpcResponse with 3 elements"},
    };
    for (const auto& c : cases) {
        auto r = simulation(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.text << "\n  got: " << r.error().message;
    }
    // A gateway's HTML page in place of JSON has to come back as a failed result.
    EXPECT_FALSE(read_bundle_simulation_reply(std::string("<html>502</html>")));
    // A body held in a std::string is read as text, never taken for a JSON string value.
    const std::string body = R"({"jsonrpc":"2.0","result":{"context":{"slot":5}},"id":1})";
    EXPECT_TRUE(read_bundle_simulation_reply(body));
    EXPECT_TRUE(read_bundle_status_reply(body));
}

// One failed simulation with two transaction results, the first with null `err` and `returnData`,
// the second with both filled. The message and the second `err` describe the same failure: 0x1771
// is 4096 + 1792 + 112 + 1 = 6001, at instruction 2.
const std::string kFailedSimulation =
    R"({"summary":{"failed":{"error":{"TransactionFailure":[[1,2,3],"Error processing Instruction 2: custom program error: 0x1771"]},)"
    R"("tx_signature":"sig"}},"transactionResults":[{"err":null,"logs":["a","b"],"returnData":null,"unitsConsumed":1234},)"
    R"({"err":{"InstructionError":[2,{"Custom":6001}]},"logs":[],"postExecutionAccounts":[],"returnData":{"data":["AQ==","base64"],"programId":"P"},"unitsConsumed":7}]})";

// Parses first and passes a syntax error on unchanged, so a caller sees either that error or the
// record reader's own.
platform::Result<JitoBundleSimulationResponse> simulation_response(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return read_jito_bundle_simulation_response(*value);
}

TEST(JitoBundleSimulationResponse, ReadsFailedSummaryAndResults) {
    auto r = simulation_response(kFailedSimulation);
    ASSERT_TRUE(r) << r.error().message;
    // Has to be an ASSERT, since the next check dereferences this pointer.
    ASSERT_NE(r->summary.failed(), nullptr);
    EXPECT_EQ(r->summary.failed()->failed.tx_signature, "sig");
    ASSERT_EQ(r->transaction_results.size(), 2u);
    EXPECT_FALSE(r->transaction_results[0].err);  // null reads as none
    EXPECT_FALSE(r->transaction_results[0].return_data);
    EXPECT_EQ(r->transaction_results[0].units_consumed, 1234u);
    EXPECT_TRUE(r->transaction_results[1].err);
    EXPECT_EQ(r->transaction_results[1].return_data->data[1], "base64");
    // The index comes from "Instruction 2" and the code from the hexadecimal 0x1771, both in the
    // summary's message; scan() further down gets such pairs with no transaction results present.
    EXPECT_EQ(r->get_ix_idx_and_error_code_from_error_message(), (std::pair{std::uint8_t{2}, std::optional<std::uint64_t>{6001}}));

    auto plain = simulation_response(R"({"summary":"succeeded","transactionResults":[]})");
    ASSERT_TRUE(plain);
    // A summary that is a plain string is kept as it came. It carries no failure message, so there
    // is nothing to scan and the pair is absent.
    EXPECT_EQ(std::get<std::string>(plain->summary.value), "succeeded");
    EXPECT_EQ(plain->get_ix_idx_and_error_code_from_error_message(), std::nullopt);
}

TEST(JitoBundleSimulationResponse, SummaryMismatchAndMissingKeys) {
    // A summary is either a string or an object with a well-formed `failed`. Whatever else arrives
    // ends in this one message, which hides the nested cause: an empty object, a number, an
    // unknown error key and a 256 in the byte list all read alike.
    const std::string untagged = "data did not match any variant of untagged enum Summary";
    struct Case {
        std::string text;
        std::string error_prefix;
    };
    // Faults inside `transactionResults` keep their specific message, unlike those inside the
    // summary. The `returnData` case shows that `data` is a fixed pair, so one element is refused.
    const std::vector<Case> cases = {
        {R"({"summary":{},"transactionResults":[]})", untagged},
        {R"({"summary":5,"transactionResults":[]})", untagged},
        {R"({"summary":{"failed":{"error":{"Other":1},"tx_signature":"s"}},"transactionResults":[]})", untagged},
        {R"({"summary":"ok","transactionResults":[{"logs":[]}]})", "missing field `unitsConsumed`"},
        {R"({"summary":"ok","transactionResults":[{"unitsConsumed":1}]})", "missing field `logs`"},
        {R"({"summary":"ok","transactionResults":[{"logs":[],"unitsConsumed":1,"returnData":{"data":["a"],"programId":"p"}}]})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"summary":{"failed":{"error":{"TransactionFailure":[[256],"m"]},"tx_signature":"s"}},"transactionResults":[]})",
         untagged},
    };
    for (const auto& c : cases) {
        auto r = simulation_response(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.text << "\n  got: " << r.error().message;
    }
    // From the reply's text a malformed summary is reported as a syntax error, not as a mismatch.
    auto broken = json::from_text<JitoBundleSimulationResponse>(R"({"summary":{"failed":)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message.find(untagged), std::string::npos) << broken.error().message;
}

// Fills in nothing but the failure message and leaves the rest of the response at its defaults, so
// what comes back depends on the message alone. Assigning a FailedSummary also switches the
// summary to its failed form.
std::optional<std::pair<std::uint8_t, std::optional<std::uint64_t>>> scan(std::string message) {
    JitoBundleSimulationResponse response;
    FailedSummary failed;
    failed.failed.error.transaction_failure.second = std::move(message);
    response.summary.value = failed;
    return response.get_ix_idx_and_error_code_from_error_message();
}

// The code is read as hexadecimal after a lowercase `0x` and as decimal otherwise, stopping at the
// first character that doesn't fit: `0X1771` and `0xZ` therefore both give 0. A code beyond u64,
// such as 0x10000000000000000 (2^64), is dropped while the index stays; leading zeros don't count
// towards that limit. Where no digit follows the phrase, the search goes on to its next
// occurrence, hence 7.
TEST(GetIxIdxAndErrorCode, MessageScanning) {
    using Code = std::optional<std::uint64_t>;
    using Result = std::optional<std::pair<std::uint8_t, Code>>;
    struct Case {
        std::string message;
        Result expected;
    };
    // The index decides whether there is a result at all: digits up to 255 with the colon directly
    // behind them. So 256 and `1 :` give nothing, even with a valid code present, and `Instruction
    // x:` is passed over for the later `Instruction 3:`. The code may stand before the index, as
    // in the case giving 1 and 18.
    const std::vector<Case> cases = {
        {"Error processing Instruction 2: custom program error: 0x1771", std::pair{std::uint8_t{2}, Code{6001}}},
        {"Instruction 0: custom program error: 6005", std::pair{std::uint8_t{0}, Code{6005}}},
        {"Instruction 255: failed", std::pair{std::uint8_t{255}, Code{}}},
        {"Instruction 256: custom program error: 0x1", std::nullopt},
        {"custom program error: 0x1771 but no index", std::nullopt},
        {"Instruction x: then Instruction 3: custom program error: 0x10", std::pair{std::uint8_t{3}, Code{16}}},
        {"custom program error: 0x12 Instruction 1: later", std::pair{std::uint8_t{1}, Code{18}}},
        {"Instruction 1: custom program error: 0x10000000000000000", std::pair{std::uint8_t{1}, Code{}}},
        {"Instruction 1: custom program error: 0x0000000000000000001771", std::pair{std::uint8_t{1}, Code{6001}}},
        {"Instruction 1: custom program error: 0X1771", std::pair{std::uint8_t{1}, Code{0}}},
        {"Instruction 1: custom program error: 0xZ", std::pair{std::uint8_t{1}, Code{0}}},
        {"Instruction 1: custom program error: 99999999999999999999", std::pair{std::uint8_t{1}, Code{}}},
        {"Instruction 1: custom program error: none, custom program error: 7", std::pair{std::uint8_t{1}, Code{7}}},
        {"Instruction 007: x", std::pair{std::uint8_t{7}, Code{}}},
        {"Instruction 1 : x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.message), c.expected) << c.message;
}

// A null item stays in the list as an empty optional, so the second status is still found at index
// 1.
TEST(BundleStatusReply, ItemsAreNullOrStatusBodies) {
    auto landed = status(
        R"({"jsonrpc":"2.0","result":{"context":{"slot":9},"value":[null,{"bundle_id":"b","transactions":["t1"],)"
        R"("slot":8,"confirmation_status":"confirmed","err":{"Ok":null}}]},"id":1})");
    ASSERT_TRUE(landed) << landed.error().message;
    ASSERT_EQ(landed->result.value->size(), 2u);
    EXPECT_FALSE((*landed->result.value)[0]);
    EXPECT_EQ((*landed->result.value)[1]->confirmation_status, "confirmed");
    // An empty list is a present value with no items, distinct from an absent `value`.
    auto empty = status(R"({"jsonrpc":"2.0","result":{"context":{"slot":9},"value":[]},"id":1})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->result.value->empty());
    // One item lacking a field fails the whole reply; it isn't skipped or read as null.
    auto incomplete = status(
        R"({"jsonrpc":"2.0","result":{"context":{"slot":9},"value":[{"bundle_id":"b","transactions":[],"slot":8}]},"id":1})");
    ASSERT_FALSE(incomplete);
    EXPECT_TRUE(incomplete.error().message.starts_with("missing field `confirmation_status`"));
}

// `landed75` is given as the integer 1 and must read as 1.0, and the unknown key `extra` is
// ignored. `ts` is strict the other way: it is an i64, so 1.5 is refused and not rounded.
TEST(JitoFloorResponse, FloatsAcceptIntegersAndTsIsExact) {
    const std::string ema = R"("emaWithCap":{"landed25":0.1,"landed50":0.2,"landed75":0.3,"landed95":0.4,"landed99":0.5})";
    auto r = read_both_ways(R"({"landed25":0.001,"landed50":0.002,"landed75":1,"landed95":0.004,"landed99":0.005,)" +
                                ema + R"(,"ts":1700000000000,"extra":[1]})",
                            [](std::string_view t) { return read_jito_floor_response(t); },
                            [](const json::Value& v) { return read_jito_floor_response(v); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->landed75, 1.0);
    EXPECT_EQ(r->ema_with_cap.landed99, 0.5);
    EXPECT_EQ(r->ts, 1700000000000);
    auto fraction = read_jito_floor_response(R"({"landed25":0,"landed50":0,"landed75":0,"landed95":0,"landed99":0,)" + ema +
                                             R"(,"ts":1.5})");
    ASSERT_FALSE(fraction);
    EXPECT_TRUE(fraction.error().message.starts_with("invalid type: floating point `1.5`, expected i64"));
    auto missing = read_jito_floor_response(std::string_view(R"({"landed25":0,"landed50":0,"landed75":0,"landed95":0,"landed99":0,"ts":1})"));
    EXPECT_TRUE(missing.error().message.starts_with("missing field `emaWithCap`"));
    // Most fields are missing here too, yet the wrong type of `landed25` is what gets reported,
    // because it is met while reading, before missing fields are looked for.
    EXPECT_TRUE(read_jito_floor_response(std::string_view(R"({"landed25":"0"})")).error().message.starts_with("invalid type: string \"0\", expected f64"));
}

// Valid codes run from 6000 to 6022 inclusive. Both neighbours, zero and the largest u32 must give
// no value.
TEST(SolanaBankProgramErrorCode, RangeAndNames) {
    EXPECT_EQ(from_u32(5999), std::nullopt);
    EXPECT_EQ(from_u32(6023), std::nullopt);
    EXPECT_EQ(from_u32(0), std::nullopt);
    EXPECT_EQ(from_u32(4294967295u), std::nullopt);
    EXPECT_EQ(from_u32(6000), SolanaBankProgramErrorCode::ArithmeticOverflow);
    EXPECT_EQ(from_u32(6022), SolanaBankProgramErrorCode::SelfCpiNotAllowed);
    const std::vector<std::pair<std::uint32_t, std::string_view>> names = {
        {6000, "ArithmeticOverflow"},          {6001, "Unauthorized"},
        {6011, "UniqueRequestAlreadyExists"},  {6015, "InvalidPDA"},
        {6020, "InvalidMerkleProofBuffer"},    {6021, "UnauthorizedBufferAccess"},
        {6022, "SelfCpiNotAllowed"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(as_str(*from_u32(code)), name) << code;
    // Walks the whole range so that no code in it lacks an enumerator or a name, and checks that
    // each enumerator's number is the code itself.
    for (std::uint32_t code = 6000; code <= 6022; ++code) {
        ASSERT_TRUE(from_u32(code)) << code;
        EXPECT_EQ(static_cast<std::uint32_t>(*from_u32(code)), code);
        EXPECT_FALSE(as_str(*from_u32(code)).empty());
    }
}

}  // namespace
