// The name in front of each log line about a request: written so that no request body can split a
// line or pass for another request, and read back by tools that follow a request through the logs.

#include "quillon/runtime/request_log_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quillon::runtime::format_request_log_name;
using quillon::runtime::read_request_log_name;
using quillon::runtime::RequestLogName;

TEST(RequestLogName, AddressIsShownOnlyAsPrintableTextOfBoundedLength) {
    struct Case {
        const char* what;
        std::string address;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"an account address", "7Xkq3pBHdV1mQ9sZr4uWcT8yLfN2aJeG5hKoPvRxYbC", "7Xkq3pBHdV1mQ9sZr4uWcT8yLfN2aJeG5hKoPvRxYbC"},
        {"a new line and a forged second name", "A\n2026 error [request=B kind=swap job=x]",
         "A?2026?error??request=B?kind=swap?job=x?"},
        {"bytes outside ASCII", "Addr\xc3\xa9", "Addr??"},
        {"longer than any address", std::string(100, 'z'), std::string(64, 'z')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const auto name = format_request_log_name(c.address, "withdrawal", "job-1");
        EXPECT_EQ(name, "[request=" + c.shown + " kind=withdrawal job=job-1]") << c.what;
        // What was written reads back as the one name it shows, whatever the address held.
        const auto read = read_request_log_name(name + " Executing withdrawal transaction");
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(read->name, (RequestLogName{c.shown, "withdrawal", "job-1"})) << c.what;
        EXPECT_EQ(read->words, "Executing withdrawal transaction") << c.what;
    }
}

TEST(RequestLogName, TextWithoutAWholeNameReadsAsUnnamed) {
    for (const std::string text : {"Received message from intent execution queue", "[request=A kind=swap",
                                   "[request=A job=1]", " [request=A kind=swap job=1] late", "[Event] Failed to send"}) {
        EXPECT_FALSE(read_request_log_name(text)) << text;
    }
}

}  // namespace
