// The JSON record readers (intake requests and service replies) fed bodies that must fail, and
// free-form values that must come back exactly as they arrived.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/shared_structs/quote.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "quillon/models/jito_floor.hpp"
#include "quillon/models/rpc_response.hpp"
#include "solana/rpc_client.hpp"
#include "tests/hostile_input/bounds.hpp"

namespace hostile_input {
namespace {

namespace ter = common::transaction_execution_struct;
namespace quote = common::shared_structs::quote;
namespace rpc = quillon::models::rpc_response;

using Reader = std::function<platform::Status(std::string_view)>;

// Drops the record and keeps only success or the error, so that readers with different record
// types fit the one Reader signature.
template <class T>
platform::Status status_of(const platform::Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// One row of the table that the tests below walk. The valid body has to be one its reader accepts,
// must hold no NUL byte and must stay on one line, because the NUL test appends to it and works
// out the expected column from it.
struct NamedReader {
    const char* name;
    Reader read;
    std::string valid;  // a body this reader takes
};

// Built on the first call and then shared by reference. A row added here is picked up by the
// valid-body, NUL and deep-body tests without further changes, so it has to satisfy the error
// texts that those tests expect.
const std::vector<NamedReader>& readers() {
    static const std::vector<NamedReader> all = {
        {"intake request", [](std::string_view b) { return status_of(ter::read_transaction_execution_request(b)); },
         R"({"type":"Swap","request_account_data":[1],"request_account_address":"A","absolute_start_time_ms":1})"},
        {"quote reply", [](std::string_view b) { return status_of(quote::read_quote_response(b)); },
         R"({"inputMint":"So11111111111111111111111111111111111111112","inAmount":"1","outputMint":)"
         R"("So11111111111111111111111111111111111111112","outAmount":"1","otherAmountThreshold":"1","swapMode":"ExactIn",)"
         R"("slippageBps":1,"priceImpactPct":"0","routePlan":[]})"},
        {"jito floor", [](std::string_view b) { return status_of(quillon::models::jito_floor::read_jito_floor_response(b)); },
         R"({"landed25":0.001,"landed50":2,"landed75":1e-3,"landed95":0.004,"landed99":0.005,"emaWithCap":{"landed25":0.1,)"
         R"("landed50":0.2,"landed75":0.3,"landed95":0.4,"landed99":0.5},"ts":1700000000000})"},
        {"bundle statuses", [](std::string_view b) { return status_of(rpc::read_bundle_status_reply(b)); },
         R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":[]},"id":1})"},
        {"document tree", [](std::string_view b) { return status_of(platform::json::parse(b)); }, R"({"a":[1,2]})"},
        {"JSON-RPC reply",
         [](std::string_view b) {
             // This reader takes an HTTP response instead of text, so the body is wrapped in one
             // with status 200. That leaves the body as the only thing that can make the reply
             // fail.
             platform::HttpResponse response;
             response.status = 200;
             response.body = std::string(b);
             return status_of(solana::read_rpc_reply("getSlot", response));
         },
         R"({"jsonrpc":"2.0","id":1,"result":5})"},
    };
    return all;
}

// The baseline for the NUL test: since the bare body is accepted here, a refusal there comes from
// the appended tail.
TEST(RecordLimits, EveryReaderTakesItsValidBody) {
    for (const auto& reader : readers()) EXPECT_TRUE(reader.read(reader.valid)) << reader.name;
}

// A reader that handled the body as a C string would stop at the NUL and accept the valid part
// before it. Here the NUL has to be reported as a trailing character.
TEST(RecordLimits, BytesAfterANulAreNotIgnored) {
    for (const auto& reader : readers()) {
        // The lengths are passed explicitly because a string built from the bare literal would end
        // at its first NUL. The third tail puts a space before the NUL: that space may be skipped
        // as whitespace, but the NUL may not.
        for (const std::string& tail : {std::string("\0", 1), std::string("\0garbage", 8), std::string(" \0 {}", 5)}) {
            SCOPED_TRACE(std::string(reader.name) + " followed by " + std::to_string(tail.size()) + " bytes");
            const std::string body = reader.valid + tail;
            const auto outcome = reader.read(body);
            ASSERT_FALSE(outcome);
            // The position found counts from 0 and the reported column from 1. For the 11-byte
            // body {"a":[1,2]} the first tail puts the NUL at index 11, so column 12 is expected;
            // the tail that begins with a space moves it to column 13.
            const auto nul = body.find('\0');
            EXPECT_NE(outcome.error().message.find("trailing characters at line 1 column " + std::to_string(nul + 1)),
                      std::string::npos)
                << outcome.error().message;
        }
    }
}

// Runs each reader against each shape, checking the cost of the refusal as well as its wording.
TEST(RecordLimits, DeepAndWideBodiesEndInAClearError) {
    struct Shape {
        const char* name;
        std::string body;
        // Only a part of the message, since the text around it differs from reader to reader.
        std::string error_part;
    };
    // The last two shapes also test the length of the error text. The repeated key is 400,000
    // letters long and is unknown to the readers, yet its second use has to be refused, and the
    // message may not quote the whole key.
    const std::vector<Shape> shapes = {
        // Under a key no reader knows, so that every reader must pass over the value.
        {"nested arrays", R"({"unknown":)" + nested_arrays(90'000) + "}", "recursion limit exceeded"},
        {"nested objects", R"({"unknown":)" + nested_objects(35'000) + "}", "recursion limit exceeded"},
        {"unterminated string", "{\"" + std::string(1'000'000, 's'), "missing closing quote"},
        {"a long key repeated", "{\"" + std::string(400'000, 'k') + "\":1,\"" + std::string(400'000, 'k') + "\":2}",
         "duplicate field"},
    };
    for (const auto& reader : readers()) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(reader.name) + ": " + shape.name);
            // Declared outside the measured lambda because measure hands back the cost, not the
            // reader's result. It starts out as success, so a reader that never assigned an error
            // would fail the assertion below.
            platform::Status outcome;
            const auto cost = measure([&] { outcome = reader.read(shape.body); });
            EXPECT_TRUE(within_bounds(cost, shape.body.size())) << describe(cost);
            ASSERT_FALSE(outcome);
            // The printed text is cut to 300 characters so that an oversized message doesn't flood
            // the test log.
            EXPECT_NE(outcome.error().message.find(shape.error_part), std::string::npos) << outcome.error().message.substr(0, 300);
            // An error quotes at most a bounded part of what it read.
            EXPECT_LT(outcome.error().message.size(), 2 * platform::kMaxQuoted + 500);
        }
    }
}

// Free-form data has to be written back with the digits it arrived with. Going through a double
// would turn 1.50 into 1.5 and lose digits of the 30-digit integers.
TEST(RecordLimits, FreeFormNumbersKeepTheirSpelling) {
    const std::vector<std::string> numbers = {
        "123456789012345678901234567890", "-123456789012345678901234567890", "1e2", "1E2", "1.50", "-1.5e-7",
        "0.1",  "2.5",  "100.0", "18446744073709551615", "-9223372036854775808", "1.7976931348623157e308", "5e-324",
        "0.000", "1e+2",
    };
    for (const auto& number : numbers) {
        SCOPED_TRACE(number);
        // Puts the same number directly in an object, twice in a list and in a nested object, so
        // that each kind of container has to keep the spelling.
        const std::string data = R"({"n":)" + number + R"(,"list":[)" + number + "," + number + R"(],"deep":{"x":)" + number + "}}";
        // The writer's output is compared with this text byte for byte. Field order, the explicit
        // nulls and the absence of spaces are therefore part of the expectation, and a change to
        // what the writer emits has to be repeated here.
        const std::string body = R"({"type":"Sweep","request_account_data":[],"request_account_address":"A",)"
                                 R"("user_slippage_settings":null,"halvora_tx_hash":null,"absolute_start_time_ms":1,)"
                                 R"("deserialized_execution_data":)" + data + "}";
        auto request = ter::read_transaction_execution_request(body);
        ASSERT_TRUE(request) << request.error().message;
        EXPECT_EQ(ter::write_json(*request), body);
        // Read back from the tree, the number is the same number as read from the text.
        const auto& tree = *request->deserialized_execution_data;
        auto from_text = platform::json::from_text<double>(number);
        auto from_tree = platform::json::from_value<double>(tree["n"]);
        ASSERT_TRUE(from_text && from_tree);
        // Exact equality is intended: both routes start from the same digits and have to round to
        // the same double, down to 5e-324, the smallest positive one.
        EXPECT_EQ(*from_tree, *from_text);
        auto as_text_u64 = platform::json::from_text<std::uint64_t>(number);
        auto as_tree_u64 = platform::json::from_value<std::uint64_t>(tree["n"]);
        // The two routes have to agree on whether the number fits, whichever way that goes.
        // 18446744073709551615 is the largest 64-bit unsigned value, while a negative number
        // cannot fit.
        EXPECT_EQ(as_tree_u64.has_value(), as_text_u64.has_value());
        if (!as_text_u64) {
            // The text route may add detail after the shared message, so the tree's message only
            // has to be its beginning.
            EXPECT_TRUE(as_text_u64.error().message.starts_with(as_tree_u64.error().message))
                << as_text_u64.error().message << " / " << as_tree_u64.error().message;
        }
    }
}

}  // namespace
}  // namespace hostile_input
