#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace test_support {

// URL of the private broker node that scripts/test.sh starts, from QUILLON_TEST_AMQP_URL.
std::optional<std::string> test_amqp_url();

// True when the test runs under ctest (which sets QUILLON_UNDER_CTEST); a broker test then
// fails without a broker instead of skipping.
bool running_under_ctest();

}  // namespace test_support

// Puts the broker URL into `var`; fails the test when the broker is missing under ctest and
// skips it only when run by hand without QUILLON_TEST_AMQP_URL.
#define QUILLON_REQUIRE_BROKER(var)                                                          \
    std::string var;                                                                          \
    do {                                                                                      \
        auto quillon_url_ = ::test_support::test_amqp_url();                                  \
        if (!quillon_url_) {                                                                  \
            if (::test_support::running_under_ctest()) {                                      \
                FAIL() << "QUILLON_TEST_AMQP_URL is not set; run the tests with scripts/test.sh"; \
            }                                                                                 \
            GTEST_SKIP() << "QUILLON_TEST_AMQP_URL is not set";                              \
        }                                                                                     \
        var = *quillon_url_;                                                                  \
    } while (0)
