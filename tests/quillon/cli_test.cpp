// The quillon binary as an operator starts it: settings from the environment, exit statuses
// and the texts on its standard streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::vector<std::string> kSecrets = {"keeper-secret-kp", "internal-secret-key", "jito-secret-key",
                                           "amqp-secret-pw"};

Env secrets_env() {
    return {
        {"SOLANA_KEEPER_KEYPAIR", "keeper-secret-kp"},
        {"ZORVEX_SWAP_INTERNAL_KEY", "internal-secret-key"},
        {"JITO_API_KEY", "jito-secret-key"},
        {"INTENT_EXECUTION_AMQP_URL", "amqp://u:amqp-secret-pw@127.0.0.1:1/%2f"},
    };
}

void expect_no_secret(const test_support::ProcessResult& r) {
    for (const auto& s : kSecrets) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << s;
        EXPECT_EQ(r.err.find(s), std::string::npos) << s;
    }
}

TEST(QuillonCli, HelpListsEverySettingAndExitsZero) {
    const auto r = test_support::run_process(QUILLON_BINARY, {"--help"}, secrets_env(), 10s);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("Usage: quillon <SOLANA_KEEPER_KEYPAIR> <SOLANA_RPC_URL>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[EXCLUDE_DEXES]..."), std::string::npos);
    expect_no_secret(r);
}

TEST(QuillonCli, MissingSettingsExitTwoWithTheList) {
    const auto r = test_support::run_process(QUILLON_BINARY, {}, secrets_env(), 10s);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with("error: the following required arguments were not provided:\n"
                                  "  <SOLANA_RPC_URL>\n  <SOLANA_QUOTE_URL>\n  <MAX_ACCOUNTS_TO_QUOTE>\n"))
        << r.err;
    const auto missing_block = r.err.substr(0, r.err.find("\n\nUsage:"));
    EXPECT_EQ(missing_block.find("<SOLANA_KEEPER_KEYPAIR>"), std::string::npos)
        << "the keypair is set and must not be listed as missing";
    expect_no_secret(r);
}

TEST(QuillonCli, NumberTooLargeExitsTwo) {
    auto env = secrets_env();
    env["MAX_ACCOUNTS_TO_QUOTE"] = "18446744073709551616";
    const auto r = test_support::run_process(QUILLON_BINARY, {}, env, 10s);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.err.starts_with("error: invalid value '18446744073709551616' for '<MAX_ACCOUNTS_TO_QUOTE>': "
                                  "number too large to fit in target type\n"))
        << r.err;
    expect_no_secret(r);
}

TEST(QuillonCli, DotEnvInAParentDirectoryFillsUnsetVariablesOnly) {
    const auto dir = std::filesystem::temp_directory_path() / ("quillon-dotenv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "nested");
    {
        std::ofstream f(dir / ".env");
        f << "# settings for a test\nMAX_ACCOUNTS_TO_QUOTE=not-a-number\nJITO_TIP_MAX_AMOUNT=\"12x\"\n";
    }
    auto env = secrets_env();
    env["MAX_ACCOUNTS_TO_QUOTE"] = "5";  // already set: the file must not override it
    const auto r = test_support::run_process(QUILLON_BINARY, {}, env, 10s, (dir / "nested").string());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("invalid value '12x' for '<JITO_TIP_MAX_AMOUNT>'"), std::string::npos) << r.err;
}

}  // namespace
