/*
 * Answers from the environment alone, read again on each call; nothing here contacts a broker.
 */
#include "tests/support/broker.hpp"

#include <cstdlib>

namespace test_support {

std::optional<std::string> test_amqp_url() {
    const char* url = std::getenv("QUILLON_TEST_AMQP_URL");
    // An empty value counts as unset.
    if (url == nullptr || *url == '\0') return std::nullopt;
    return std::string(url);
}

bool running_under_ctest() { return std::getenv("QUILLON_UNDER_CTEST") != nullptr; }

}  // namespace test_support
