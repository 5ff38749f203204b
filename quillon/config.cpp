#include "quillon/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "quillon/build_info.hpp"

namespace quillon {
namespace {

// The field a setting fills: a text, a number, a list of pieces, a rate (an unsigned 32-bit
// number that an empty value sets to 0, none) or a number that an empty value leaves unset.
using Field = std::variant<std::string AppConfig::*, std::uint64_t AppConfig::*, std::vector<std::string> AppConfig::*,
                           std::uint32_t AppConfig::*, std::optional<std::uint64_t> AppConfig::*>;

struct Setting {
    std::string_view name;  // value name and environment variable
    Field field;
    bool required;
    std::optional<std::string_view> default_value;
    // The twenty settings an operator may give on the command line come first; a setting added
    // later is read from the environment only, so that no existing command line changes meaning.
    bool positional = true;
};

// In the order of the positional arguments; the last positional one takes every argument left
// over.
constexpr std::array kSettings = {
    Setting{"SOLANA_KEEPER_KEYPAIR", &AppConfig::solana_keeper_keypair, true, {}},
    Setting{"SOLANA_RPC_URL", &AppConfig::solana_rpc_url, true, {}},
    Setting{"SOLANA_QUOTE_URL", &AppConfig::solana_quote_url, true, {}},
    Setting{"ZORVEX_SWAP_INTERNAL_KEY", &AppConfig::zorvex_swap_internal_key, true, {}},
    Setting{"MAX_ACCOUNTS_TO_QUOTE", &AppConfig::max_accounts_to_quote, true, {}},
    Setting{"TX_RPCS", &AppConfig::tx_rpcs, true, {}},
    Setting{"JITO_RPCS", &AppConfig::jito_rpcs, true, {}},
    Setting{"JITO_API_KEY", &AppConfig::jito_api_key, true, {}},
    Setting{"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", &AppConfig::solana_address_lookup_table_addresses, true, {}},
    Setting{"JITO_TIP_MAX_AMOUNT", &AppConfig::jito_tip_max_amount, true, {}},
    Setting{"TRELK_WORKER_URL", &AppConfig::trelk_worker_url, true, {}},
    Setting{"BLS_SIGNATURE_SERVER_BASE_URL", &AppConfig::bls_signature_server_base_url, true, {}},
    Setting{"INTENT_EXECUTION_AMQP_URL", &AppConfig::intent_execution_amqp_url, true, {}},
    Setting{"INTENT_EXECUTION_EXCHANGE", &AppConfig::intent_execution_exchange, true, {}},
    Setting{"CHECKPOINT_EVENTS_EXCHANGE", &AppConfig::checkpoint_events_exchange, true, {}},
    Setting{"INTENT_COMPLETION_EXCHANGE", &AppConfig::intent_completion_exchange, true, {}},
    Setting{"INTENT_EXECUTION_QUEUE", &AppConfig::intent_execution_queue, true, {}},
    Setting{"HEARTBEAT_URL", &AppConfig::heartbeat_url, false, ""},
    Setting{"HEARTBEAT_INTERVAL_MS", &AppConfig::heartbeat_interval_ms, false, "60000"},
    Setting{"EXCLUDE_DEXES", &AppConfig::exclude_dexes, false, {}},
    Setting{"SHUTDOWN_GRACE_MS", &AppConfig::shutdown_grace_ms, false, "25000", false},
    Setting{"JITO_REQUESTS_PER_SECOND", &AppConfig::jito_requests_per_second, false, "0", false},
    Setting{"INTENT_EXECUTION_QUEUE_TYPE", &AppConfig::intent_execution_queue_type, false, "", false},
    Setting{"METRICS_ADDRESS", &AppConfig::metrics_address, false, "", false},
    Setting{"KEEPER_MIN_BALANCE_LAMPORTS", &AppConfig::keeper_min_balance_lamports, false, "", false},
};

// What each setting is, for the help. Kept apart from the parser's table so that the table stays
// one line per setting.
constexpr std::array<std::pair<std::string_view, std::string_view>, kSettings.size()> kDescriptions = {{
    {"SOLANA_KEEPER_KEYPAIR", "the keeper's keypair, base58 of 64 bytes (secret key, public key); signs and pays (secret)"},
    {"SOLANA_RPC_URL", "Solana JSON-RPC URL: reads, simulations, confirmations"},
    {"SOLANA_QUOTE_URL", "swap aggregator API base URL"},
    {"ZORVEX_SWAP_INTERNAL_KEY", "swap aggregator access key (secret)"},
    {"MAX_ACCOUNTS_TO_QUOTE", "account limit of the first quote of a swap"},
    {"TX_RPCS", "RPC URLs a sweep is sent to, comma-separated"},
    {"JITO_RPCS", "block-engine base URLs, comma-separated (tip accounts and statuses from the first)"},
    {"JITO_API_KEY", "block-engine key (secret)"},
    {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", "lookup-table addresses the transactions use, comma-separated"},
    {"JITO_TIP_MAX_AMOUNT", "highest tip floor taken, lamports"},
    {"TRELK_WORKER_URL", "tip-floor source base URL ({url}/jito-floor)"},
    {"BLS_SIGNATURE_SERVER_BASE_URL", "signature service base URL"},
    {"INTENT_EXECUTION_AMQP_URL", "broker URL, amqp:// or amqps://user:password@host:port/vhost (password secret)"},
    {"INTENT_EXECUTION_EXCHANGE", "intake exchange: requests arrive and are republished there"},
    {"CHECKPOINT_EVENTS_EXCHANGE", "fanout exchange of the checkpoint events"},
    {"INTENT_COMPLETION_EXCHANGE", "exchange of the completion messages"},
    {"INTENT_EXECUTION_QUEUE", "intake queue"},
    {"HEARTBEAT_URL", "URL sent a GET every interval; empty: no heartbeat"},
    {"HEARTBEAT_INTERVAL_MS", "pause between heartbeats, milliseconds"},
    {"EXCLUDE_DEXES", "venues left out of quotes, comma-separated"},
    {"SHUTDOWN_GRACE_MS", "how long a stop waits for the requests in flight, milliseconds (environment only)"},
    {"JITO_REQUESTS_PER_SECOND", "calls per second to each block engine; empty or 0: no limit (environment only)"},
    {"INTENT_EXECUTION_QUEUE_TYPE", "intake queue type: classic or quorum; empty declares none (environment only)"},
    {"METRICS_ADDRESS", "host:port serving /metrics, /healthz and /readyz; empty opens no socket (environment only)"},
    {"KEEPER_MIN_BALANCE_LAMPORTS", "keeper balance below which the instance is not ready, lamports; empty: none (environment only)"},
}};

constexpr bool is_list(const Setting& s) { return std::holds_alternative<std::vector<std::string> AppConfig::*>(s.field); }

constexpr std::size_t positional_count() {
    std::size_t count = 0;
    while (count < kSettings.size() && kSettings[count].positional) ++count;
    return count;
}

constexpr bool positionals_first() {
    for (std::size_t i = positional_count(); i < kSettings.size(); ++i) {
        if (kSettings[i].positional) return false;
    }
    return true;
}

constexpr bool descriptions_in_table_order() {
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (kDescriptions[i].first != kSettings[i].name) return false;
    }
    return true;
}

constexpr std::size_t kListIndex = positional_count() - 1;
static_assert(positionals_first(), "the positional settings come first");
static_assert(is_list(kSettings[kListIndex]), "the setting that takes the arguments left over is a list");
static_assert(descriptions_in_table_order(), "every setting has its description, in table order");

std::string value_name(const Setting& s) { return "<" + std::string(s.name) + ">"; }

std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return "quillon";
    const auto& path = args.front();
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string usage_line(const std::string& program) {
    std::string line = "Usage: " + program;
    for (const auto& s : kSettings) {
        if (!s.positional) continue;
        line += ' ';
        if (s.required) {
            line += value_name(s);
        } else {
            line += "[" + std::string(s.name) + "]";
            if (is_list(s)) line += "...";
        }
    }
    return line;
}

std::string help_text(const std::string& program) {
    std::string text = usage_line(program) + "\n\nArguments:\n";
    for (const auto& s : kSettings) {
        std::string label = s.required ? value_name(s) : "[" + std::string(s.name) + "]";
        if (is_list(s)) label += "...";
        if (!s.positional) label = std::string(s.name);
        label.resize(std::max<std::size_t>(label.size(), 42), ' ');
        text += "  " + label + " [env: " + std::string(s.name) + "]";
        if (s.default_value) text += " [default: " + std::string(*s.default_value) + "]";
        text += "  " + std::string(setting_description(s.name)) + '\n';
    }
    text += "\nEnvironment:\n  " + std::string(platform::kLogFilterVariable) +
            "  log filter, one of: " + std::string(platform::kLogFilterNames) + " (unset: error)\n";
    text += "\nA .env file in the working directory, or else in the nearest parent directory that has one, is\n"
            "loaded first; a variable already set keeps its value. Keep secrets there or in the environment\n"
            "(file readable by the service's user only), never on the command line.\n";
    text += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print the version and the commit built from\n";
    return text;
}

ParseExit error_exit(const std::string& program, const std::string& message) {
    return {2, "", "error: " + message + "\n\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n"};
}

std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    // A leading '+' is accepted like any decimal parser of unsigned integers does.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return "invalid digit found in string";
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
    }
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return "invalid digit found in string";
    return std::nullopt;
}

// Converts one raw value into the setting's field of `config` (a list gains its pieces); returns
// the error message on failure.
std::optional<std::string> convert(const Setting& s, const std::string& raw, AppConfig& config) {
    if (!platform::text::is_valid_utf8(raw)) return "invalid UTF-8 was detected in one or more arguments";
    if (const auto* text = std::get_if<std::string AppConfig::*>(&s.field)) {
        config.*(*text) = raw;
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::uint64_t AppConfig::*>(&s.field)) {
        if (auto reason = parse_unsigned(raw, config.*(*number))) {
            return "invalid value '" + raw + "' for '" + value_name(s) + "': " + *reason;
        }
        return std::nullopt;
    }
    if (const auto* rate = std::get_if<std::uint32_t AppConfig::*>(&s.field)) {
        std::uint64_t value = 0;
        if (!raw.empty()) {
            auto reason = parse_unsigned(raw, value);
            if (!reason && value > std::numeric_limits<std::uint32_t>::max()) reason = "number too large to fit in target type";
            if (reason) return "invalid value '" + raw + "' for '" + value_name(s) + "': " + *reason;
        }
        config.*(*rate) = static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    if (const auto* optional = std::get_if<std::optional<std::uint64_t> AppConfig::*>(&s.field)) {
        if (raw.empty()) {
            config.*(*optional) = std::nullopt;
            return std::nullopt;
        }
        std::uint64_t value = 0;
        if (auto reason = parse_unsigned(raw, value)) {
            return "invalid value '" + raw + "' for '" + value_name(s) + "': " + *reason;
        }
        config.*(*optional) = value;
        return std::nullopt;
    }
    auto& pieces = config.*std::get<std::vector<std::string> AppConfig::*>(s.field);
    for (auto& piece : split_setting_list(raw)) pieces.push_back(std::move(piece));
    return std::nullopt;
}

}  // namespace

std::string_view setting_description(std::string_view name) {
    for (const auto& [setting, description] : kDescriptions) {
        if (setting == name) return description;
    }
    return {};
}

bool is_secret_setting(std::string_view name) {
    return name == "SOLANA_KEEPER_KEYPAIR" || name == "ZORVEX_SWAP_INTERNAL_KEY" || name == "JITO_API_KEY" ||
           name == "INTENT_EXECUTION_AMQP_URL";
}

std::vector<std::string_view> setting_names() {
    std::vector<std::string_view> names;
    for (const auto& s : kSettings) names.push_back(s.name);
    return names;
}

std::string version_line() {
    return "quillon " + std::string(build_info::kVersion) + " (commit " + std::string(build_info::kCommit) + ")";
}

std::vector<std::string> split_setting_list(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::variant<AppConfig, ParseExit> parse_settings(const std::vector<std::string>& args, const EnvLookup& env) {
    const std::string program = program_name(args);

    // Every variable is read once, up front, so later changes of the environment have no effect.
    std::array<std::optional<std::string>, kSettings.size()> env_values;
    for (std::size_t i = 0; i < kSettings.size(); ++i) env_values[i] = env(std::string(kSettings[i].name));

    std::vector<std::string> positionals;
    bool only_positionals = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!only_positionals && arg == "--") {
            only_positionals = true;
            continue;
        }
        if (!only_positionals && arg.size() > 1 && arg.front() == '-') {
            if (arg == "-h" || arg == "--help") return ParseExit{0, help_text(program), ""};
            if (arg == "-V" || arg == "--version") return ParseExit{0, version_line() + "\n", ""};
            if (!platform::text::is_valid_utf8(arg)) return error_exit(program, "invalid UTF-8 was detected in one or more arguments");
            return error_exit(program, "unexpected argument '" + arg + "' found");
        }
        positionals.push_back(arg);
    }

    AppConfig config;
    std::array<bool, kSettings.size()> given{};
    // Each value from the first source that has one: the command line, the environment, the default.
    const auto take = [&](std::size_t index, const std::string& raw) {
        given[index] = true;
        return convert(kSettings[index], raw, config);
    };
    for (std::size_t i = 0; i < positionals.size(); ++i) {
        if (auto error = take(std::min(i, kListIndex), positionals[i])) return error_exit(program, *error);
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (given[i] || !env_values[i]) continue;
        if (auto error = take(i, *env_values[i])) return error_exit(program, *error);
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (given[i] || !kSettings[i].default_value) continue;
        if (auto error = take(i, std::string(*kSettings[i].default_value))) return error_exit(program, *error);
    }

    std::string missing;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (kSettings[i].required && !given[i]) missing += "\n  " + value_name(kSettings[i]);
    }
    if (!missing.empty()) return error_exit(program, "the following required arguments were not provided:" + missing);

    return config;
}

AppConfig AppConfig::parse(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_settings(args, [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
    if (auto* config = std::get_if<AppConfig>(&outcome)) return std::move(*config);
    const auto& exit = std::get<ParseExit>(outcome);
    std::cout << exit.out << std::flush;
    std::cerr << exit.err << std::flush;
    std::exit(exit.status);
}

}  // namespace quillon
