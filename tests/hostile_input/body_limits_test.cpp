// Intake bodies too big to take, and bodies of the largest size taken but of the costliest shape:
// each ends in a clear error (or a record) within loose time and memory bounds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/shared_structs/quote.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "solana/rpc_client.hpp"
#include "tests/hostile_input/bounds.hpp"

namespace hostile_input {
namespace {

namespace ter = common::transaction_execution_struct;

// Copies of `item` in a JSON array, filling about `size` bytes. of `item` in a JSON array, filling about `size` bytes.
std::string array_of(const std::string& item, std::size_t size) {
    std::string out = "[";
    // Room for the largest result, so the appends never reallocate. The loop stops while one more
    // item and the bracket are still to come: a size of 8 with item 0 gives [0,0,0], 7 characters.
    // At least one item is written however small the size.
    out.reserve(size + item.size() + 2);
    while (out.size() + item.size() + 2 < size) out.append(item).push_back(',');
    out.append(item).push_back(']');
    return out;
}

TEST(BodyLimits, OversizedIntakeBodyIsRefusedUnread) {
    const std::string body = array_of("0", 50u << 20);
    platform::Result<ter::TransactionExecutionRequest> request;
    const auto cost = measure([&] { request = ter::read_transaction_execution_request(body); });
    // A size of 0 gives no allowance for the body's length, since a refused body should cost the
    // same however long it is.
    EXPECT_TRUE(within_bounds(cost, 0)) << describe(cost);
    // The body was built before measuring, so even one copy of its 50 MiB would break this limit.
    EXPECT_LT(cost.peak_bytes, 1u << 20) << describe(cost);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, platform::ErrorCode::too_large);
    // The length is taken from the body because array_of only comes near the size asked for; here
    // it ends one byte short.
    EXPECT_EQ(request.error().message, "message body of " + std::to_string(body.size()) +
                                           " bytes is larger than the 1048576 bytes a request may have");

    const std::string at_cap = R"({"type":"Swap","request_account_data":[],"request_account_address":"A",)"
                               R"("absolute_start_time_ms":1,"deserialized_execution_data":"" })";
    std::string padded = at_cap;
    // The spaces go in just before the closing brace, outside any string, so the JSON stays valid
    // and only its length changes. The body then has exactly the largest size, which must still be
    // accepted.
    padded.insert(padded.size() - 2, ter::kMaxRequestBody - at_cap.size(), ' ');
    ASSERT_EQ(padded.size(), ter::kMaxRequestBody);
    EXPECT_TRUE(ter::read_transaction_execution_request(padded));
}

// The largest bodies taken, shaped to cost the most per byte: the readers' memory stays a small
// multiple of the body.
TEST(BodyLimits, ReadersStayProportionalToTheBody) {
    const auto intake = [](const std::string& data) {
        return R"({"type":"Sweep","request_account_data":[],"request_account_address":"A","absolute_start_time_ms":1,)"
               R"("deserialized_execution_data":)" + data + "}";
    };
    // Leaves 200 bytes for the fields around the array. Without them the body would pass the cap
    // and be refused for its size, and the parsing cost would go unmeasured.
    const std::size_t intake_room = ter::kMaxRequestBody - 200;
    const std::size_t reply_room = platform::kMaxReplyBody;
    struct Case {
        const char* name;
        std::string body;
        std::function<bool(const std::string&)> read;  // whether it read
        // A refusal is an expected outcome too: the quote reader turns down a top-level array, but
        // has to stay within the same bound while doing so.
        bool reads;
    };
    const std::vector<Case> cases = {
        {"intake: numbers in free-form data", intake(array_of("0", intake_room)),
         [](const std::string& b) { return ter::read_transaction_execution_request(b).has_value(); }, true},
        {"intake: empty objects in free-form data", intake(array_of("{}", intake_room)),
         [](const std::string& b) { return ter::read_transaction_execution_request(b).has_value(); }, true},
        {"intake: request account bytes",
         R"({"type":"Swap","request_account_data":)" + array_of("0", intake_room) +
             R"(,"request_account_address":"A","absolute_start_time_ms":1})",
         [](const std::string& b) { return ter::read_transaction_execution_request(b).has_value(); }, true},
        {"quote reply of numbers", array_of("0", reply_room),
         [](const std::string& b) { return common::shared_structs::quote::read_quote_response(b).has_value(); }, false},
        {"quote reply of empty objects", array_of("{}", reply_room),
         [](const std::string& b) { return common::shared_structs::quote::read_quote_response(b).has_value(); }, false},
        {"service reply as a tree", array_of("{}", reply_room),
         [](const std::string& b) { return platform::json::parse(b).has_value(); }, true},
        {"JSON-RPC reply of empty objects", R"({"jsonrpc":"2.0","id":1,"result":)" + array_of("{}", reply_room - 40) + "}",
         [](const std::string& b) {
             // This reader takes a whole response, so the body is copied into one first, and that
             // copy counts in the measured cost. The wrapper around the array takes 34 characters,
             // within the 40 set aside for it.
             platform::HttpResponse response;
             response.status = 200;
             response.body = b;
             return solana::read_rpc_reply("getSignatureStatuses", response).has_value();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool read = false;
        // The bodies already exist in the table, so only the reader's own work and memory are
        // measured.
        const auto cost = measure([&] { read = c.read(c.body); });
        EXPECT_TRUE(within_bounds(cost, c.body.size())) << describe(cost) << " for " << c.body.size() << " bytes";
        EXPECT_EQ(read, c.reads);
    }
}

}  // namespace
}  // namespace hostile_input
