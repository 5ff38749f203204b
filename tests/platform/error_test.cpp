/*
 * Checks how failures carry a message and a code: when wrapped by a caller, when made by a named
 * constructor, and when derived from an HTTP status. The tests are tables, and each row compares
 * the resulting text or code exactly, so rewording a wrap breaks them.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include "platform/http.hpp"

namespace {

using platform::Error;
using platform::ErrorCode;

// A wrap keeps the cause's code and puts its text behind "what failed due to: "; a caller that
// decides another code says so.
TEST(ErrorWrap, KeepsTheCausesCodeUnlessTheCallerSetsAnother) {
    struct Case {
        const char* what;
        // The int is arbitrary, since no row ever holds a value; the type only gives the failure
        // something to convert to.
        platform::Result<int> wrapped;
        std::string text;
        ErrorCode code;
    };
    // The cause's own text already contains "due to: ", which shows that wrapping adds to the
    // front and leaves the inner text alone.
    const Error cause("GET http://host/x failed due to: Connection refused", ErrorCode::unavailable);
    // An Error brings its code along, even through two wraps: the inner one gives "Failed to pack
    // due to: refused", and the outer puts its own words before that and still reports refused. A
    // plain text has no code, so those rows pass one, and it need not match the code of the cause
    // the text came from.
    const Case cases[] = {
        {"an error", platform::fail_due_to("Failed to get signature", cause),
         "Failed to get signature due to: GET http://host/x failed due to: Connection refused", ErrorCode::unavailable},
        {"a wrap of a wrap",
         platform::fail_due_to("Failed to craft", platform::due_to("Failed to pack", Error("refused", ErrorCode::refused))),
         "Failed to craft due to: Failed to pack due to: refused", ErrorCode::refused},
        {"a text", platform::fail_due_to("Failed to read", cause.message, platform::ErrorCode::internal),
         "Failed to read due to: GET http://host/x failed due to: Connection refused", ErrorCode::internal},
        {"a text with the caller's code", platform::fail_due_to("Failed to read", cause.message, ErrorCode::undecodable_reply),
         "Failed to read due to: GET http://host/x failed due to: Connection refused", ErrorCode::undecodable_reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must end the test if a value is present, because reading error() from a result that
        // holds a value is undefined.
        ASSERT_FALSE(c.wrapped);
        EXPECT_EQ(c.wrapped.error().message, c.text);
        EXPECT_EQ(c.wrapped.error().code, c.code);
    }
}

// A failure status: 5xx, 408 and 429 say the service cannot answer now; any other is its answer.
// Each named constructor makes its own code, with the text as given.
TEST(NamedFailure, EachMakesItsCode) {
    using Make = std::unexpected<Error> (*)(std::string);
    struct Case {
        Make make;
        ErrorCode code;
    };
    // Each row pairs a constructor with its code through a function pointer, so all of them must
    // keep the same signature. A new named constructor needs a row here to be covered.
    const Case cases[] = {
        {platform::fail_internal, ErrorCode::internal},
        {platform::fail_invalid_request, ErrorCode::invalid_request},
        {platform::fail_unavailable, ErrorCode::unavailable},
        {platform::fail_timed_out, ErrorCode::timed_out},
        {platform::fail_cancelled, ErrorCode::cancelled},
        {platform::fail_too_large, ErrorCode::too_large},
        {platform::fail_undecodable_reply, ErrorCode::undecodable_reply},
        {platform::fail_refused, ErrorCode::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::to_string(c.code));
        // The constructor returns a bare std::unexpected; assigning it to a Status shows that it
        // converts to a result type without a value.
        const platform::Status failed = c.make("the text");
        ASSERT_FALSE(failed);
        // Compares whole errors, so a changed text fails as surely as a wrong code.
        EXPECT_EQ(failed.error(), Error("the text", c.code));
    }
}

TEST(FailedStatusCode, OutagesApartFromAnswers) {
    struct Case {
        long status;
        ErrorCode code;
    };
    // 500 and 599 are the two ends of the outage range. 200 and 302 come back as refused too: the
    // function doesn't tell success from failure, so a caller has to settle that before asking for
    // a code.
    const Case cases[] = {
        {500, ErrorCode::unavailable}, {502, ErrorCode::unavailable}, {503, ErrorCode::unavailable},
        {504, ErrorCode::unavailable}, {599, ErrorCode::unavailable}, {408, ErrorCode::unavailable},
        {429, ErrorCode::unavailable}, {400, ErrorCode::refused},     {401, ErrorCode::refused},
        {403, ErrorCode::refused},     {404, ErrorCode::refused},     {409, ErrorCode::refused},
        {200, ErrorCode::refused},     {302, ErrorCode::refused},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::failed_status_code(c.status), c.code) << c.status;
}

}  // namespace
