#include "quillon/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using quillon::AppConfig;
using quillon::ParseExit;

using Env = std::map<std::string, std::string>;

const Env& required_env() {
    static const Env env = {
        {"SOLANA_KEEPER_KEYPAIR", "keeper-secret-kp"},
        {"SOLANA_RPC_URL", "http://rpc"},
        {"SOLANA_QUOTE_URL", "http://quote"},
        {"ZORVEX_SWAP_INTERNAL_KEY", "internal-secret-key"},
        {"MAX_ACCOUNTS_TO_QUOTE", "64"},
        {"TX_RPCS", "http://a,http://b"},
        {"JITO_RPCS", "http://jito"},
        {"JITO_API_KEY", "jito-secret-key"},
        {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", "T1,T2"},
        {"JITO_TIP_MAX_AMOUNT", "5000"},
        {"TRELK_WORKER_URL", "http://trelk"},
        {"BLS_SIGNATURE_SERVER_BASE_URL", "http://bls"},
        {"INTENT_EXECUTION_AMQP_URL", "amqp://user:amqp-secret-pw@host:5672/%2f"},
        {"INTENT_EXECUTION_EXCHANGE", "intake-x"},
        {"CHECKPOINT_EVENTS_EXCHANGE", "checkpoint-x"},
        {"INTENT_COMPLETION_EXCHANGE", "completion-x"},
        {"INTENT_EXECUTION_QUEUE", "intake-q"},
    };
    return env;
}

std::variant<AppConfig, ParseExit> parse(const std::vector<std::string>& cli, const Env& env) {
    std::vector<std::string> args = {"/usr/local/bin/quillon"};
    args.insert(args.end(), cli.begin(), cli.end());
    return quillon::parse_settings(args, [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

AppConfig parse_ok(const std::vector<std::string>& cli, const Env& env) {
    auto r = parse(cli, env);
    if (auto* exit = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<AppConfig>(r);
}

ParseExit parse_exit(const std::vector<std::string>& cli, const Env& env) {
    auto r = parse(cli, env);
    if (std::holds_alternative<AppConfig>(r)) {
        ADD_FAILURE() << "parsing unexpectedly succeeded";
        return {};
    }
    return std::get<ParseExit>(r);
}

Env with(Env env, const Env& changes) {
    for (const auto& [k, v] : changes) env[k] = v;
    return env;
}

Env without(Env env, std::initializer_list<std::string> names) {
    for (const auto& n : names) env.erase(n);
    return env;
}

TEST(AppConfigParse, RequiredFromEnvironmentWithDefaults) {
    const auto c = parse_ok({}, required_env());
    EXPECT_EQ(c.solana_keeper_keypair, "keeper-secret-kp");
    EXPECT_EQ(c.max_accounts_to_quote, 64u);
    EXPECT_EQ(c.tx_rpcs, "http://a,http://b");
    EXPECT_EQ(c.jito_tip_max_amount, 5000u);
    EXPECT_EQ(c.intent_execution_queue, "intake-q");
    EXPECT_EQ(c.heartbeat_url, "");
    EXPECT_EQ(c.heartbeat_interval_ms, 60000u);
    EXPECT_TRUE(c.exclude_dexes.empty());
}

// Every setting fills its own field, whether it comes from its variable or from its position on
// the command line: a value that lands in a neighbour's field, or in no field, shows here.
TEST(AppConfigParse, EachSettingFillsItsOwnField) {
    struct Row {
        const char* name;
        const char* value;
        std::function<std::string(const AppConfig&)> field;
    };
    const auto text = [](std::string AppConfig::*member) {
        return [member](const AppConfig& c) { return c.*member; };
    };
    const auto number = [](std::uint64_t AppConfig::*member) {
        return [member](const AppConfig& c) { return std::to_string(c.*member); };
    };
    const std::vector<Row> rows = {
        {"SOLANA_KEEPER_KEYPAIR", "v-keeper", text(&AppConfig::solana_keeper_keypair)},
        {"SOLANA_RPC_URL", "v-rpc", text(&AppConfig::solana_rpc_url)},
        {"SOLANA_QUOTE_URL", "v-quote", text(&AppConfig::solana_quote_url)},
        {"ZORVEX_SWAP_INTERNAL_KEY", "v-internal", text(&AppConfig::zorvex_swap_internal_key)},
        {"MAX_ACCOUNTS_TO_QUOTE", "11", number(&AppConfig::max_accounts_to_quote)},
        {"TX_RPCS", "v-tx", text(&AppConfig::tx_rpcs)},
        {"JITO_RPCS", "v-jito", text(&AppConfig::jito_rpcs)},
        {"JITO_API_KEY", "v-jito-key", text(&AppConfig::jito_api_key)},
        {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", "v-tables", text(&AppConfig::solana_address_lookup_table_addresses)},
        {"JITO_TIP_MAX_AMOUNT", "22", number(&AppConfig::jito_tip_max_amount)},
        {"TRELK_WORKER_URL", "v-trelk", text(&AppConfig::trelk_worker_url)},
        {"BLS_SIGNATURE_SERVER_BASE_URL", "v-bls", text(&AppConfig::bls_signature_server_base_url)},
        {"INTENT_EXECUTION_AMQP_URL", "v-amqp", text(&AppConfig::intent_execution_amqp_url)},
        {"INTENT_EXECUTION_EXCHANGE", "v-intake-x", text(&AppConfig::intent_execution_exchange)},
        {"CHECKPOINT_EVENTS_EXCHANGE", "v-checkpoint-x", text(&AppConfig::checkpoint_events_exchange)},
        {"INTENT_COMPLETION_EXCHANGE", "v-completion-x", text(&AppConfig::intent_completion_exchange)},
        {"INTENT_EXECUTION_QUEUE", "v-intake-q", text(&AppConfig::intent_execution_queue)},
        {"HEARTBEAT_URL", "v-heartbeat", text(&AppConfig::heartbeat_url)},
        {"HEARTBEAT_INTERVAL_MS", "33", number(&AppConfig::heartbeat_interval_ms)},
        {"EXCLUDE_DEXES", "v-dex", [](const AppConfig& c) { return c.exclude_dexes.size() == 1 ? c.exclude_dexes[0] : "?"; }},
    };
    Env env;
    std::vector<std::string> cli;
    for (const auto& row : rows) {
        env[row.name] = row.value;
        cli.push_back(row.value);
    }
    const auto from_env = parse_ok({}, env);
    const auto from_cli = parse_ok(cli, {});
    for (const auto& row : rows) {
        EXPECT_EQ(row.field(from_env), row.value) << row.name << " from its variable";
        EXPECT_EQ(row.field(from_cli), row.value) << row.name << " from its position";
    }
}

TEST(AppConfigParse, EmptyVariablesCountAsSet) {
    const auto c = parse_ok({}, with(required_env(), {{"HEARTBEAT_URL", ""}, {"TX_RPCS", ""}}));
    EXPECT_EQ(c.heartbeat_url, "");
    EXPECT_EQ(c.tx_rpcs, "");
    EXPECT_EQ(c.heartbeat_interval_ms, 60000u);
}

TEST(AppConfigParse, CommandLineWinsOverEnvironmentInPositionOrder) {
    const auto c = parse_ok({"cli-keypair", "http://cli-rpc"}, required_env());
    EXPECT_EQ(c.solana_keeper_keypair, "cli-keypair");
    EXPECT_EQ(c.solana_rpc_url, "http://cli-rpc");
    EXPECT_EQ(c.solana_quote_url, "http://quote");
}

TEST(AppConfigParse, ExtraPositionalsAndVariableFillExcludeDexes) {
    std::vector<std::string> cli;
    for (int i = 1; i <= 19; ++i) cli.push_back(i == 5 || i == 10 || i == 19 ? "7" : "v" + std::to_string(i));
    cli.insert(cli.end(), {"dexA", "dexB", "dexC"});
    const auto c = parse_ok(cli, with(required_env(), {{"EXCLUDE_DEXES", "ignored"}}));
    EXPECT_EQ(c.exclude_dexes, (std::vector<std::string>{"dexA", "dexB", "dexC"}));
    EXPECT_EQ(c.heartbeat_url, "v18");
    EXPECT_EQ(c.heartbeat_interval_ms, 7u);

    struct Case {
        std::string value;
        std::vector<std::string> expected;
    };
    for (const auto& [value, expected] : std::vector<Case>{
             {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {"", {""}}, {"solo", {"solo"}}}) {
        EXPECT_EQ(parse_ok({}, with(required_env(), {{"EXCLUDE_DEXES", value}})).exclude_dexes, expected) << value;
    }
}

TEST(AppConfigParse, UnsignedSettingsRangeAndErrors) {
    EXPECT_EQ(parse_ok({}, with(required_env(), {{"MAX_ACCOUNTS_TO_QUOTE", "18446744073709551615"}}))
                  .max_accounts_to_quote,
              18446744073709551615ull);
    struct Case {
        std::string value;
        std::string reason;
    };
    for (const auto& [value, reason] : std::vector<Case>{
             {"18446744073709551616", "number too large to fit in target type"},
             {"12a", "invalid digit found in string"},
             {"-1", "invalid digit found in string"},
             {"", "cannot parse integer from empty string"}}) {
        const auto exit = parse_exit({}, with(required_env(), {{"MAX_ACCOUNTS_TO_QUOTE", value}}));
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with("error: invalid value '" + value + "' for '<MAX_ACCOUNTS_TO_QUOTE>': " +
                                         reason + "\n\nUsage: quillon <SOLANA_KEEPER_KEYPAIR>"))
            << exit.err;
        EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
    }
}

// The block engines' request budget: optional, empty or 0 for none, an unsigned 32-bit number
// otherwise; read from the environment alone, so the arguments left over stay excluded venues.
TEST(AppConfigParse, JitoRequestsPerSecondFromTheEnvironmentOnly) {
    EXPECT_EQ(parse_ok({}, required_env()).jito_requests_per_second, 0u);
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"", 0}, {"0", 0}, {"5", 5}, {"4294967295", 4294967295u}}) {
        EXPECT_EQ(parse_ok({}, with(required_env(), {{"JITO_REQUESTS_PER_SECOND", value}})).jito_requests_per_second, expected)
            << value;
    }
    for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
             {"4294967296", "number too large to fit in target type"}, {"5/s", "invalid digit found in string"}}) {
        const auto exit = parse_exit({}, with(required_env(), {{"JITO_REQUESTS_PER_SECOND", value}}));
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with("error: invalid value '" + value + "' for '<JITO_REQUESTS_PER_SECOND>': " + reason))
            << exit.err;
    }
    std::vector<std::string> cli;
    for (int i = 0; i < 21; ++i) cli.push_back("7");
    const auto c = parse_ok(cli, {});
    EXPECT_EQ(c.jito_requests_per_second, 0u);
    EXPECT_EQ(c.exclude_dexes, (std::vector<std::string>{"7", "7"}));
    EXPECT_EQ(parse_exit({"--help"}, {}).out.find("[JITO_REQUESTS_PER_SECOND]..."), std::string::npos);
    EXPECT_NE(parse_exit({"--help"}, {}).out.find("[env: JITO_REQUESTS_PER_SECOND] [default: 0]"), std::string::npos);
}

// The keeper threshold: none when unset or empty, else an unsigned 64-bit number of lamports; the
// metrics address is taken as written (the start-up checks judge it). Both from the environment only.
TEST(AppConfigParse, KeeperThresholdAndMetricsAddressFromTheEnvironmentOnly) {
    const auto plain = parse_ok({}, required_env());
    EXPECT_EQ(plain.keeper_min_balance_lamports, std::nullopt);
    EXPECT_EQ(plain.metrics_address, "");
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"", std::nullopt}, {"0", 0}, {"50000000", 50000000}, {"18446744073709551615", 18446744073709551615ull}}) {
        EXPECT_EQ(parse_ok({}, with(required_env(), {{"KEEPER_MIN_BALANCE_LAMPORTS", value}})).keeper_min_balance_lamports,
                  expected)
            << value;
    }
    for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
             {"18446744073709551616", "number too large to fit in target type"}, {"1e9", "invalid digit found in string"}}) {
        const auto exit = parse_exit({}, with(required_env(), {{"KEEPER_MIN_BALANCE_LAMPORTS", value}}));
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with("error: invalid value '" + value + "' for '<KEEPER_MIN_BALANCE_LAMPORTS>': " + reason))
            << exit.err;
    }
    EXPECT_EQ(parse_ok({}, with(required_env(), {{"METRICS_ADDRESS", "127.0.0.1:9464"}})).metrics_address, "127.0.0.1:9464");
    const auto help = parse_exit({"--help"}, {}).out;
    EXPECT_EQ(help.find("[METRICS_ADDRESS]"), std::string::npos);
    EXPECT_NE(help.find("[env: METRICS_ADDRESS] [default: ]"), std::string::npos);
    EXPECT_NE(help.find("[env: KEEPER_MIN_BALANCE_LAMPORTS] [default: ]"), std::string::npos);
}

TEST(AppConfigParse, MissingRequiredSettingsListedTogetherInTableOrder) {
    const auto exit = parse_exit({}, without(required_env(), {"INTENT_EXECUTION_QUEUE", "SOLANA_RPC_URL"}));
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.err.starts_with("error: the following required arguments were not provided:\n"
                                     "  <SOLANA_RPC_URL>\n  <INTENT_EXECUTION_QUEUE>\n\nUsage: quillon "))
        << exit.err;
}

TEST(AppConfigParse, MalformedNumberReportedBeforeMissingSetting) {
    const auto exit =
        parse_exit({}, with(without(required_env(), {"SOLANA_RPC_URL"}), {{"JITO_TIP_MAX_AMOUNT", "x"}}));
    EXPECT_NE(exit.err.find("invalid value 'x' for '<JITO_TIP_MAX_AMOUNT>'"), std::string::npos);
    EXPECT_EQ(exit.err.find("required arguments"), std::string::npos);
}

TEST(AppConfigParse, OptionsHelpAndUnknownArguments) {
    const auto help = parse_exit({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    std::size_t last = 0;
    for (const char* name : {"SOLANA_KEEPER_KEYPAIR", "SOLANA_RPC_URL", "MAX_ACCOUNTS_TO_QUOTE", "INTENT_EXECUTION_QUEUE",
                             "HEARTBEAT_URL", "HEARTBEAT_INTERVAL_MS", "EXCLUDE_DEXES"}) {
        const auto at = help.out.find(std::string("[env: ") + name + "]");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_EQ(parse_exit({"-h"}, required_env()).status, 0);

    const auto unknown = parse_exit({"--verbose"}, required_env());
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("error: unexpected argument '--verbose' found\n")) << unknown.err;
    // A lone "-" is a value, and "--" makes everything after it a value.
    const auto c = parse_ok({"-", "--", "-x"}, required_env());
    EXPECT_EQ(c.solana_keeper_keypair, "-");
    EXPECT_EQ(c.solana_rpc_url, "-x");
}

TEST(AppConfigParse, InvalidUtf8IsRefused) {
    const auto exit = parse_exit({}, with(required_env(), {{"SOLANA_RPC_URL", "http://\xff"}}));
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << exit.err;
}

TEST(AppConfigParse, NoSecretInAnyOutput) {
    std::vector<ParseExit> exits = {
        parse_exit({"--help"}, required_env()),
        parse_exit({}, without(required_env(), {"SOLANA_RPC_URL"})),
        parse_exit({}, with(required_env(), {{"MAX_ACCOUNTS_TO_QUOTE", "z"}})),
        parse_exit({"--nope"}, required_env()),
    };
    for (const auto& exit : exits) {
        for (const char* secret : {"keeper-secret-kp", "internal-secret-key", "jito-secret-key", "amqp-secret-pw"}) {
            EXPECT_EQ(exit.out.find(secret), std::string::npos) << secret;
            EXPECT_EQ(exit.err.find(secret), std::string::npos) << secret;
        }
    }
}

TEST(SplitSettingList, KeepsEmptyPiecesAndTrimsNothing) {
    using V = std::vector<std::string>;
    EXPECT_EQ(quillon::split_setting_list(""), V{""});
    EXPECT_EQ(quillon::split_setting_list(",,"), (V{"", "", ""}));
    EXPECT_EQ(quillon::split_setting_list(" a , b"), (V{" a ", " b"}));
}

}  // namespace
