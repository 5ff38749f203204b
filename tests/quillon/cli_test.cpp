// The quillon binary as an operator starts it: settings from the environment, exit statuses
// and the texts on its standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codec.hpp"
#include "quillon/config.hpp"
#include "solana/keypair.hpp"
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

// A .env file holding a secret that any user may read is named on standard error, with the
// secret's setting and never its value; readable by its owner alone, it is not.
TEST(QuillonCli, ADotEnvHoldingASecretThatOthersMayReadIsWarnedOf) {
    const auto dir = std::filesystem::temp_directory_path() / ("quillon-dotenv-mode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / ".env");
        f << "JITO_API_KEY=dotenv-secret-key\nSOLANA_RPC_URL=http://127.0.0.1:9\n";
    }
    const auto run = [&](std::filesystem::perms mode) {
        std::filesystem::permissions(dir / ".env", mode);
        return test_support::run_process(QUILLON_BINARY, {}, {}, 10s, dir.string());
    };
    using std::filesystem::perms;
    const auto readable = run(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    const auto own = run(perms::owner_read | perms::owner_write | perms::group_read);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(readable.exit_status, 2) << "the settings are incomplete";
    EXPECT_TRUE(readable.err.starts_with("warning: " + (dir / ".env").string() +
                                         " holds JITO_API_KEY and every user of the machine may read it; make it "
                                         "readable by the service's user only (chmod 600)\nerror: "))
        << readable.err;
    EXPECT_EQ(readable.err.find("dotenv-secret-key"), std::string::npos);
    EXPECT_EQ(own.exit_status, 2);
    EXPECT_TRUE(own.err.starts_with("error: the following required arguments were not provided:")) << own.err;
}

// ---- start-up checks ------------------------------------------------------------------------------

// A keypair text as the setting carries it: the seed, then the public key `public_of` gives.
std::string keypair_text(std::uint8_t seed_byte, std::uint8_t public_seed_byte) {
    const platform::Bytes seed(32, seed_byte);
    const platform::Bytes public_seed(32, public_seed_byte);
    platform::Bytes full = seed;
    const auto key = solana::Keypair::from_seed(public_seed)->pubkey();
    full.insert(full.end(), key.bytes.begin(), key.bytes.end());
    return platform::base58_encode(full);
}

const std::string kKeeper = keypair_text(9, 9);
const std::string kTable = platform::base58_encode(platform::Bytes(32, 3));

// Every setting with a value that works; nothing listens at the URLs, and nothing may be called.
Env valid_env() {
    const std::string closed = "http://127.0.0.1:9";
    return {
        {"SOLANA_KEEPER_KEYPAIR", kKeeper},
        {"SOLANA_RPC_URL", closed + "/rpc-path-key"},
        {"SOLANA_QUOTE_URL", closed},
        {"ZORVEX_SWAP_INTERNAL_KEY", "internal-secret-key"},
        {"MAX_ACCOUNTS_TO_QUOTE", "64"},
        {"TX_RPCS", closed + "," + closed + "/b"},
        {"JITO_RPCS", closed},
        {"JITO_API_KEY", "jito-secret-key"},
        {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", kTable},
        {"JITO_TIP_MAX_AMOUNT", "100000"},
        {"TRELK_WORKER_URL", closed},
        {"BLS_SIGNATURE_SERVER_BASE_URL", closed},
        {"INTENT_EXECUTION_AMQP_URL", "amqp://u:amqp-secret-pw@127.0.0.1:1/%2f"},
        {"INTENT_EXECUTION_EXCHANGE", "intake"},
        {"CHECKPOINT_EVENTS_EXCHANGE", "checkpoints"},
        {"INTENT_COMPLETION_EXCHANGE", "completions"},
        {"INTENT_EXECUTION_QUEUE", "intake-q"},
    };
}

struct BadSetting {
    std::string name;
    std::string setting;
    std::string value;
    std::string line;  // the whole of standard error
};

// Each value that cannot work ends the start with status 2 and one line naming the setting and
// what is wrong, without the value of any secret; nothing is logged and nothing is started.
TEST(QuillonCli, ASettingThatCannotWorkStopsTheStartWithItsLine) {
    const std::string keypair_hint = " (expected base58 of 64 bytes: a secret key, then its public key)";
    std::string json_array = "[";
    for (int i = 0; i < 64; ++i) json_array += (i ? "," : "") + std::to_string(i + 1);
    json_array += "]";
    const std::vector<BadSetting> cases = {
        {"keypair malformed", "SOLANA_KEEPER_KEYPAIR", "3xAmpLe0Ol",
         "error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: invalid base58 character at position 7" +
             keypair_hint},
        {"keypair one character short", "SOLANA_KEEPER_KEYPAIR", kKeeper.substr(1),
         "error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: wrong size of base58 value: expected 64 "
         "bytes, got 63" + keypair_hint},
        {"keypair a 32-byte public key", "SOLANA_KEEPER_KEYPAIR",
         solana::Keypair::from_seed(platform::Bytes(32, 9))->pubkey().to_base58(),
         "error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: wrong size of base58 value: expected 64 "
         "bytes, got 32" + keypair_hint},
        {"keypair as a JSON byte array", "SOLANA_KEEPER_KEYPAIR", json_array,
         "error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: base58 text too long: " +
             std::to_string(json_array.size()) + " characters, at most 88" + keypair_hint},
        {"keypair that does not match itself", "SOLANA_KEEPER_KEYPAIR", keypair_text(9, 10),
         "error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: the public key does not match the secret "
         "key" + keypair_hint},
        {"keypair with a trailing space", "SOLANA_KEEPER_KEYPAIR", kKeeper + " ",
         "error: SOLANA_KEEPER_KEYPAIR: has whitespace (a space, tab or line break) before or after the key; "
         "remove it"},
        {"keypair empty", "SOLANA_KEEPER_KEYPAIR", "", "error: SOLANA_KEEPER_KEYPAIR: is empty"},
        {"lookup table not base58", "SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", kTable + ",not-base58!",
         "error: SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES: item 2 of 2 is not an address, base58 of 32 bytes: "
         "invalid base58 character at position 3"},
        {"lookup table not 32 bytes", "SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", kTable.substr(2),
         "error: SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES: item 1 of 1 is not an address, base58 of 32 bytes: "
         "wrong size of base58 value: expected 32 bytes, got 31"},
        {"lookup tables empty", "SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", "",
         "error: SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES: item 1 of 1 is empty"},
        {"rpc url not a url", "SOLANA_RPC_URL", "not a url",
         "error: SOLANA_RPC_URL: is not an absolute http or https URL"},
        {"quote url of another scheme", "SOLANA_QUOTE_URL", "ftp://127.0.0.1/quote",
         "error: SOLANA_QUOTE_URL: is not an http or https URL"},
        {"tx rpcs with a space after a comma", "TX_RPCS", "http://127.0.0.1:9, http://127.0.0.1:10",
         "error: TX_RPCS: item 2 of 2 has whitespace around it (items are separated by ',' alone)"},
        {"tx rpcs empty", "TX_RPCS", "", "error: TX_RPCS: item 1 of 1 is empty"},
        {"jito urls only commas", "JITO_RPCS", ",,", "error: JITO_RPCS: item 1 of 3 is empty"},
        {"tip-floor url without a host", "TRELK_WORKER_URL", "http:///jito",
         "error: TRELK_WORKER_URL: has no host"},
        {"signature url empty", "BLS_SIGNATURE_SERVER_BASE_URL", "",
         "error: BLS_SIGNATURE_SERVER_BASE_URL: is empty"},
        {"heartbeat url not a url", "HEARTBEAT_URL", "beat", "error: HEARTBEAT_URL: is not an absolute http or "
                                                             "https URL"},
        {"broker url that does not parse", "INTENT_EXECUTION_AMQP_URL", "amqp//u:amqp-secret-pw@127.0.0.1/",
         "error: INTENT_EXECUTION_AMQP_URL: is not an amqp or amqps URL (amqp://user:password@host:port/vhost)"},
        {"broker url of another scheme", "INTENT_EXECUTION_AMQP_URL", "http://u:amqp-secret-pw@127.0.0.1/",
         "error: INTENT_EXECUTION_AMQP_URL: is not an amqp or amqps URL (amqp://user:password@host:port/vhost)"},
        {"broker url without a host", "INTENT_EXECUTION_AMQP_URL", "amqp://u:amqp-secret-pw@/%2f",
         "error: INTENT_EXECUTION_AMQP_URL: names no host"},
        {"second of several broker urls without a host", "INTENT_EXECUTION_AMQP_URL",
         "amqp://u:amqp-secret-pw@127.0.0.1:1/%2f,amqp://u:amqp-secret-pw@/%2f",
         "error: INTENT_EXECUTION_AMQP_URL: item 2 of 2 names no host"},
        {"broker urls with a space after a comma", "INTENT_EXECUTION_AMQP_URL",
         "amqp://u:amqp-secret-pw@127.0.0.1:1/%2f, amqp://u:amqp-secret-pw@127.0.0.1:2/%2f",
         "error: INTENT_EXECUTION_AMQP_URL: item 2 of 2 has whitespace around it (items are separated by ',' alone)"},
        {"intake queue empty", "INTENT_EXECUTION_QUEUE", "", "error: INTENT_EXECUTION_QUEUE: is empty"},
        {"queue type unknown", "INTENT_EXECUTION_QUEUE_TYPE", "stream",
         "error: INTENT_EXECUTION_QUEUE_TYPE: is not a queue type: expected classic or quorum, or empty for the "
         "broker's default"},
        {"metrics address without a port", "METRICS_ADDRESS", "127.0.0.1", "error: METRICS_ADDRESS: has no port: expected host:port"},
        {"metrics address with port 0", "METRICS_ADDRESS", "127.0.0.1:0", "error: METRICS_ADDRESS: has no port from 1 to 65535"},
        {"metrics address with a port too high", "METRICS_ADDRESS", "localhost:65536",
         "error: METRICS_ADDRESS: has no port from 1 to 65535"},
        {"metrics address without a host", "METRICS_ADDRESS", ":9464", "error: METRICS_ADDRESS: has no host: expected host:port"},
        {"metrics address ipv6 without brackets", "METRICS_ADDRESS", "::1:9464",
         "error: METRICS_ADDRESS: has an IPv6 host without brackets: expected [address]:port"},
        {"metrics address as a url", "METRICS_ADDRESS", "http://127.0.0.1:9464",
         "error: METRICS_ADDRESS: has a host that is no name or address"},
        {"heartbeat without a pause", "HEARTBEAT_INTERVAL_MS", "0",
         "error: HEARTBEAT_INTERVAL_MS: is 0: the heartbeat would be sent without a pause"},
        {"heartbeat more than daily", "HEARTBEAT_INTERVAL_MS", "86400001",
         "error: HEARTBEAT_INTERVAL_MS: is more than a day (86400000 ms at most)"},
        {"unknown log level", "QUILLON_LOG", "verbose",
         "error: QUILLON_LOG: is not a log level; accepted: trace, debug, info, warn, warning, error, off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = valid_env();
        env[c.setting] = c.value;
        const auto r = test_support::run_process(QUILLON_BINARY, {}, env, 10s);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_EQ(r.out, "");
        for (const auto& secret : {env.at("SOLANA_KEEPER_KEYPAIR"), env.at("ZORVEX_SWAP_INTERNAL_KEY"),
                                   env.at("JITO_API_KEY"), std::string("amqp-secret-pw"), std::string("rpc-path-key")}) {
            if (secret.size() < 4) continue;  // the empty keypair of its own case
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "a secret on standard error";
            // A secret's part would do as well: the keypair's first characters never show.
            EXPECT_EQ(r.err.find(secret.substr(0, 8)), std::string::npos) << "part of a secret on standard error";
        }
    }
}

TEST(QuillonCli, EveryBadSettingHasItsOwnLineInTheOrderOfTheSettings) {
    Env env = valid_env();
    env["SOLANA_KEEPER_KEYPAIR"] = kKeeper + "\n";
    env["TX_RPCS"] = "http://127.0.0.1:9,";
    env["HEARTBEAT_INTERVAL_MS"] = "0";
    env["QUILLON_LOG"] = "warning";  // the name the log lines print is accepted
    const auto r = test_support::run_process(QUILLON_BINARY, {}, env, 10s);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "error: SOLANA_KEEPER_KEYPAIR: has whitespace (a space, tab or line break) before or after the key; "
              "remove it\n"
              "error: TX_RPCS: item 2 of 2 is empty\n"
              "error: HEARTBEAT_INTERVAL_MS: is 0: the heartbeat would be sent without a pause\n");
}

TEST(QuillonCli, VersionNamesTheVersionAndTheCommit) {
    const auto r = test_support::run_process(QUILLON_BINARY, {"--version"}, {}, 10s);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, quillon::version_line() + "\n");
    EXPECT_THAT(r.out, testing::MatchesRegex("quillon [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{40}(-dirty)?|unknown)\\)\n"));
    EXPECT_EQ(r.err, "");
}

// The help says what each setting is, on its line, besides the log filter and the .env rule.
TEST(QuillonCli, HelpSaysWhatEverySettingIs) {
    const auto r = test_support::run_process(QUILLON_BINARY, {"--help"}, secrets_env(), 10s);
    EXPECT_EQ(r.exit_status, 0);
    for (const auto name : quillon::setting_names()) {
        const auto description = quillon::setting_description(name);
        ASSERT_FALSE(description.empty()) << name;
        const auto at = r.out.find("[env: " + std::string(name) + "]");
        ASSERT_NE(at, std::string::npos) << name;
        const auto line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(description), std::string::npos) << line;
    }
    EXPECT_NE(r.out.find("QUILLON_LOG  log filter, one of: trace, debug, info, warn, warning, error, off"),
              std::string::npos);
    EXPECT_NE(r.out.find("A .env file in the working directory"), std::string::npos);
    expect_no_secret(r);
}

}  // namespace
