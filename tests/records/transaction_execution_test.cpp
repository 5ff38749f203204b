/*
 * Reads execution requests from JSON text or bytes and writes them, and poller messages, back as
 * compact JSON in a fixed key order. Most tests read a body and compare the written text, which
 * covers every field at once, including nested data that is not inspected on its own. A table of
 * bad bodies pins how each error message starts. Unlike a plain tree comparison, these checks
 * depend on the byte-exact order and spacing of the output.
 */
#include "common/transaction_execution_struct.hpp"

#include <gtest/gtest.h>

#include "common/shared_struct.hpp"

namespace {

using common::transaction_execution_struct::read_transaction_execution_request;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using common::transaction_execution_struct::write_json;

// The keys stand in the order the writer uses and without spaces, so the text can be compared byte
// for byte after a round trip. In the nested data `z` comes before `a`, so a writer that sorted
// keys would fail the comparison.
constexpr std::string_view kFull =
    R"({"type":"Sweep","request_account_data":[1,0,255],"request_account_address":"Addr1",)"
    R"("user_slippage_settings":-5,"halvora_tx_hash":"0xabc","absolute_start_time_ms":1700000000000,)"
    R"("deserialized_execution_data":{"z":1,"a":{"y":[1,2],"b":null}}})";

// On failure this records the error and returns a default request, so the calling test carries on
// and its later checks may fail as well. The inner conditional keeps `error()` from being called
// on a successful result.
TransactionExecutionRequest read_ok(std::string_view body) {
    auto r = read_transaction_execution_request(body);
    EXPECT_TRUE(r) << body << "\n" << (r ? "" : r.error().message);
    return r ? *r : TransactionExecutionRequest{};
}

TEST(TransactionExecutionRequest, ReadsEveryFieldAndWritesTheSameCompactText) {
    const auto request = read_ok(kFull);
    EXPECT_EQ(request.type, TransactionExecutionRequestType::Sweep);
    EXPECT_EQ(request.request_account_data, (platform::Bytes{1, 0, 255}));
    EXPECT_EQ(request.request_account_address, "Addr1");
    EXPECT_EQ(request.user_slippage_settings, -5);
    EXPECT_EQ(request.halvora_tx_hash, "0xabc");
    EXPECT_EQ(request.absolute_start_time_ms, 1700000000000);
    // Only presence is checked here; the content of the nested data is covered by the text
    // comparison that follows.
    ASSERT_TRUE(request.deserialized_execution_data);
    EXPECT_EQ(write_json(request), kFull);
}

TEST(TransactionExecutionRequest, OtherKeyOrderSpacingAndExtraKeysGiveTheCanonicalForm) {
    // The type may also be given as a map with one key and a null value; it is written back as
    // plain `"Swap"`. Unknown keys are dropped even when they hold nested values, and absent
    // optionals are written as null.
    const std::string body = R"(
      { "absolute_start_time_ms": -3, "extra": {"nested": [1, {"x": "y"}]},
        "request_account_address": "A", "type": {"Swap": null},
        "request_account_data": [], "more": null }  )";
    EXPECT_EQ(write_json(read_ok(body)),
              R"({"type":"Swap","request_account_data":[],"request_account_address":"A",)"
              R"("user_slippage_settings":null,"halvora_tx_hash":null,"absolute_start_time_ms":-3,)"
              R"("deserialized_execution_data":null})");
}

TEST(TransactionExecutionRequest, AbsentAndNullOptionalsAreTheSame) {
    const auto absent = read_ok(R"({"type":"Claim","request_account_data":[9],"request_account_address":"A",)"
                                R"("absolute_start_time_ms":1})");
    const auto nulls = read_ok(R"({"type":"Claim","request_account_data":[9],"request_account_address":"A",)"
                               R"("user_slippage_settings":null,"halvora_tx_hash":null,"absolute_start_time_ms":1,)"
                               R"("deserialized_execution_data":null})");
    EXPECT_EQ(write_json(absent), write_json(nulls));
    // The or-chain is false only if all three optionals are empty, so this line checks each of
    // them.
    EXPECT_FALSE(absent.user_slippage_settings || absent.halvora_tx_hash || absent.deserialized_execution_data);
}

TEST(TransactionExecutionRequest, ArrayFormOfSevenElements) {
    // The positions follow the written key order: type, data, address, slippage, hash, start time,
    // nested data.
    const auto request = read_ok(R"(["Withdrawal",[5,6],"A",12,"h",99,{"k":[]}])");
    EXPECT_EQ(request.type, TransactionExecutionRequestType::Withdrawal);
    EXPECT_EQ(write_json(request),
              R"({"type":"Withdrawal","request_account_data":[5,6],"request_account_address":"A",)"
              R"("user_slippage_settings":12,"halvora_tx_hash":"h","absolute_start_time_ms":99,)"
              R"("deserialized_execution_data":{"k":[]}})");
}

TEST(TransactionExecutionRequest, RefusesBadBodiesWithReadableErrors) {
    // Holds the other three required keys and the closing brace, so a case that uses it adds only
    // the opening brace, the type and perhaps an optional key.
    const std::string base_tail = R"("request_account_data":[1],"request_account_address":"A","absolute_start_time_ms":1})";
    struct Case {
        std::string body;
        std::string error_prefix;
    };
    // Numbers must suit their type as written: 1.0 and 1e3 are refused for i64 although they are
    // whole, and the message quotes them in their original spelling. 40000 exceeds the i16 maximum
    // of 32767, and 9223372036854775808 is 2^63, one above the i64 maximum. Variant names are
    // case-sensitive, and a repeated key is an error even when both values agree.
    const std::vector<Case> cases = {
        {R"({"type":"swap",)" + base_tail,
         "unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep` at line 1"},
        {R"({"type":{"Swap":1},)" + base_tail, "invalid type: integer `1`, expected unit variant"},
        {R"({"type":{"Swap":null,"Claim":null},)" + base_tail, "expected a map with a single key"},
        {R"({"type":"Swap","request_account_data":[256],"request_account_address":"A","absolute_start_time_ms":1})",
         "invalid value: integer `256`, expected u8"},
        {R"({"type":"Swap","request_account_data":[-1],"request_account_address":"A","absolute_start_time_ms":1})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"type":"Swap","request_account_data":[1.5],"request_account_address":"A","absolute_start_time_ms":1})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"({"type":"Swap","request_account_data":"AQ==","request_account_address":"A","absolute_start_time_ms":1})",
         "invalid type: string \"AQ==\", expected a sequence"},
        {R"({"type":"Swap","user_slippage_settings":40000,)" + base_tail, "invalid value: integer `40000`, expected i16"},
        {R"({"type":"Swap","request_account_data":[1],"request_account_address":"A","absolute_start_time_ms":1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"type":"Swap","request_account_data":[1],"request_account_address":"A","absolute_start_time_ms":1e3})",
         "invalid type: floating point `1e3`, expected i64"},
        {R"({"type":"Swap","request_account_data":[1],"request_account_address":"A","absolute_start_time_ms":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"Swap","request_account_data":[1],"request_account_address":7,"absolute_start_time_ms":1})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"Swap","halvora_tx_hash":1,)" + base_tail, "invalid type: integer `1`, expected a string"},
        // Two missing keys: the one first in the order type, data, address, time is named.
        {R"({"request_account_address":"A","absolute_start_time_ms":1})", "missing field `type` at line 1"},
        {R"({"type":"Swap","absolute_start_time_ms":1})", "missing field `request_account_data` at line 1"},
        {R"({"request_account_data":[],"type":"Sweep"})", "missing field `request_account_address`"},
        {R"({"type":"Swap","request_account_data":[],"request_account_address":"A"})", "missing field `absolute_start_time_ms`"},
        {R"({"type":"Swap","type":"Swap",)" + base_tail, "duplicate field `type` at line 1"},
        {R"(["Swap",[1],"A",null,null,1])", "invalid length 6, expected struct TransactionExecutionRequest with 7 elements"},
        {R"(["Swap",[1],"A",null,null,1,null,null])", "invalid length 8, expected fewer elements in array"},
        {R"("Swap")", "invalid type: string \"Swap\", expected struct TransactionExecutionRequest"},
        {"null", "invalid type: null, expected struct TransactionExecutionRequest"},
        {"42", "invalid type: integer `42`, expected struct TransactionExecutionRequest"},
    };
    for (const auto& c : cases) {
        auto r = read_transaction_execution_request(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.body << "\n  got: " << r.error().message;
        // The prefixes mostly stop before the position, so this checks separately that every
        // message carries one.
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    // A complete object must be the whole input: neither a stray letter nor a second valid object
    // may follow it.
    EXPECT_FALSE(read_transaction_execution_request(std::string(kFull) + "x"));
    EXPECT_FALSE(read_transaction_execution_request(std::string(kFull) + std::string(kFull)));
}

TEST(TransactionExecutionRequest, ReadsFromMessageBytes) {
    // Passes the same text as bytes, which must give the same request as the text form.
    const auto bytes = platform::as_bytes(kFull);
    auto r = read_transaction_execution_request(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(write_json(*r), kFull);
}

TEST(TransactionExecutionRequest, WritingAccountTextThatIsNotUtf8DoesNotThrow) {
    TransactionExecutionRequest request;
    // 0xC3 opens a two-byte UTF-8 sequence, but `(` cannot continue it. Only the broken byte is
    // replaced by U+FFFD, written as EF BF BD, and the `(` survives.
    request.request_account_address = "bad\xc3(";
    // A lone continuation byte, which is invalid from the start of the text.
    request.halvora_tx_hash = std::string("\x80", 1);
    const auto text = write_json(request);
    EXPECT_NE(text.find("\"bad\xEF\xBF\xBD(\""), std::string::npos) << text;
    // The replaced text no longer equals the original bytes, but it must be valid JSON that the
    // reader accepts.
    EXPECT_TRUE(read_transaction_execution_request(text));
}

TEST(PollerMessage, AllSevenKeysInOrder) {
    common::shared_struct::PollerMessage message;
    message.transaction_hash = "5sig";
    message.type = TransactionExecutionRequestType::Claim;
    // A quote, a backslash and a newline, each of which has to be escaped in the output.
    message.request_account_address = "A\"\\\n";
    message.request_account_data = {1, 0, 255};
    message.absolute_start_time_ms = -1;
    // Here the address comes before the data, the reverse of the request's order. The retry count
    // and the second hash were never set, so they show their defaults, 0 and null.
    EXPECT_EQ(common::shared_struct::write_json(message),
              R"({"transaction_hash":"5sig","halvora_transaction_hash":null,"type":"Claim",)"
              R"("request_account_address":"A\"\\\n","request_account_data":[1,0,255],"retry_count":0,)"
              R"("absolute_start_time_ms":-1})");
    // Once set, the hash must keep its place ahead of `type`.
    message.halvora_transaction_hash = "h";
    EXPECT_NE(common::shared_struct::write_json(message).find(R"("halvora_transaction_hash":"h","type")"),
              std::string::npos);
    // What the tree of the same message writes, with no data and with a whole account's bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{400}}) {
        // Sizing the vector first makes the indexed writes below valid; with size 0 it also clears
        // the bytes left from before.
        message.request_account_data.assign(size, 0);
        // The cast keeps the value modulo 256, so i = 37 gives 259 and is stored as 3. As 7 shares
        // no factor with 256, 400 bytes run through every byte value, and so through one-, two-
        // and three-digit numbers.
        for (std::size_t i = 0; i < size; ++i) message.request_account_data[i] = static_cast<std::uint8_t>(i * 7);
        message.retry_count = 4294967295u;
        // Two ways of writing the message, directly and through a JSON tree, must agree to the
        // byte, so a key added or moved in one has to change in the other.
        EXPECT_EQ(common::shared_struct::write_json(message),
                  platform::json::dump(common::shared_struct::to_json(message)));
    }
}

}  // namespace
