// A user's own requests file for the sandbox: what it must hold, and the error that names what is
// wrong with it before anything starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/transaction_execution_struct.hpp"
#include "tools/sandbox/scenario.hpp"

namespace {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using testing::HasSubstr;

class RequestsFile {
public:
    explicit RequestsFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() / ("quillon-requests-" + std::to_string(::getpid()) + ".json")) {
        std::ofstream(path_) << text;
    }
    ~RequestsFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::string request_body(std::int64_t absolute_start_time_ms) {
    TransactionExecutionRequest request;
    request.type = TransactionExecutionRequestType::Withdrawal;
    request.request_account_address = "Addr1111111111111111111111111111111111111111";
    request.request_account_data = {1, 2, 3};
    request.halvora_tx_hash = "h";
    request.absolute_start_time_ms = absolute_start_time_ms;
    return common::transaction_execution_struct::write_json(request);
}

TEST(SandboxRequestsFile, WhatIsWrongWithAFileIsNamed) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"not JSON", "[{\"type\": ", "is not JSON: "},
        {"an object", "{\"type\": \"Withdrawal\"}", "holds a JSON object, not an array of requests"},
        {"an empty array", "[]", "holds no request"},
        {"requests", "[" + request_body(1) + ", \"not a request\"]", ""},
    };
    for (const auto& c : cases) {
        const RequestsFile file(c.text);
        const auto read = sandbox::requests_from_file(file.path(), 5000);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.what << ": " << read.error().message;
            ASSERT_EQ(read->size(), 2u);
            EXPECT_EQ((*read)[0].kind, "withdrawal");
            EXPECT_EQ((*read)[1].body, "not a request");
            EXPECT_THAT((*read)[1].expected.endings, testing::ElementsAre(sandbox::Ending::dropped));
            continue;
        }
        ASSERT_FALSE(read) << c.what;
        EXPECT_THAT(read.error().message, HasSubstr(file.path())) << c.what;
        EXPECT_THAT(read.error().message, HasSubstr(c.error)) << c.what;
    }
    const auto missing = sandbox::requests_from_file("/nonexistent/requests.json", 5000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Cannot read the requests file /nonexistent/requests.json");
}

// A body's own start time may be any moment before: a request's time counts from when it was read
// (and, in the sandbox, from its publication), never from the body.
TEST(SandboxRequestsFile, TimesCountFromReadingNotFromTheBodysStartTime) {
    const RequestsFile file("[" + request_body(1'000) + "]");
    const auto read = sandbox::requests_from_file(file.path(), 160'000);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->front().published_at_ms, 160'000);
}

}  // namespace
