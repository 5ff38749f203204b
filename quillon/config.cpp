#include "quillon/config.hpp"


#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/text.hpp"

namespace quillon {
namespace {

enum class Kind { Text, Unsigned, List };

struct Setting {
    std::string_view name;  // value name and environment variable
    Kind kind;
    bool required;
    std::optional<std::string_view> default_value;
};

constexpr std::array<Setting, 20> kSettings = {{
    {"SOLANA_KEEPER_KEYPAIR", Kind::Text, true, {}},
    {"SOLANA_RPC_URL", Kind::Text, true, {}},
    {"SOLANA_QUOTE_URL", Kind::Text, true, {}},
    {"ZORVEX_SWAP_INTERNAL_KEY", Kind::Text, true, {}},
    {"MAX_ACCOUNTS_TO_QUOTE", Kind::Unsigned, true, {}},
    {"TX_RPCS", Kind::Text, true, {}},
    {"JITO_RPCS", Kind::Text, true, {}},
    {"JITO_API_KEY", Kind::Text, true, {}},
    {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", Kind::Text, true, {}},
    {"JITO_TIP_MAX_AMOUNT", Kind::Unsigned, true, {}},
    {"TRELK_WORKER_URL", Kind::Text, true, {}},
    {"BLS_SIGNATURE_SERVER_BASE_URL", Kind::Text, true, {}},
    {"INTENT_EXECUTION_AMQP_URL", Kind::Text, true, {}},
    {"INTENT_EXECUTION_EXCHANGE", Kind::Text, true, {}},
    {"CHECKPOINT_EVENTS_EXCHANGE", Kind::Text, true, {}},
    {"INTENT_COMPLETION_EXCHANGE", Kind::Text, true, {}},
    {"INTENT_EXECUTION_QUEUE", Kind::Text, true, {}},
    {"HEARTBEAT_URL", Kind::Text, false, ""},
    {"HEARTBEAT_INTERVAL_MS", Kind::Unsigned, false, "60000"},
    {"EXCLUDE_DEXES", Kind::List, false, {}},
}};
constexpr std::size_t kListIndex = 19;

// A converted value: text, number or list pieces.
struct Value {
    std::string text;
    std::uint64_t number = 0;
    std::vector<std::string> pieces;
};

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
        line += ' ';
        if (s.required) {
            line += value_name(s);
        } else {
            line += "[" + std::string(s.name) + "]";
            if (s.kind == Kind::List) line += "...";
        }
    }
    return line;
}

std::string help_text(const std::string& program) {
    std::string text = usage_line(program) + "\n\nArguments:\n";
    for (const auto& s : kSettings) {
        std::string label = s.required ? value_name(s) : "[" + std::string(s.name) + "]";
        if (s.kind == Kind::List) label += "...";
        label.resize(std::max<std::size_t>(label.size(), 42), ' ');
        text += "  " + label + " [env: " + std::string(s.name) + "]";
        if (s.default_value) text += " [default: " + std::string(*s.default_value) + "]";
        text += '\n';
    }
    text += "\nOptions:\n  -h, --help  Print help\n";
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

// Converts one raw value into `value`; returns the error message on failure.
std::optional<std::string> convert(const Setting& s, const std::string& raw, Value& value) {
    if (!platform::text::is_valid_utf8(raw)) return "invalid UTF-8 was detected in one or more arguments";
    switch (s.kind) {
        case Kind::Text:
            value.text = raw;
            return std::nullopt;
        case Kind::Unsigned:
            if (auto reason = parse_unsigned(raw, value.number)) {
                return "invalid value '" + raw + "' for '" + value_name(s) + "': " + *reason;
            }
            return std::nullopt;
        case Kind::List:
            for (auto& piece : split_setting_list(raw)) value.pieces.push_back(std::move(piece));
            return std::nullopt;
    }
    return std::nullopt;
}

AppConfig build(const std::array<std::optional<Value>, 20>& v) {
    auto text = [&](std::size_t i) { return v[i]->text; };
    auto number = [&](std::size_t i) { return v[i]->number; };
    AppConfig c;
    c.solana_keeper_keypair = text(0);
    c.solana_rpc_url = text(1);
    c.solana_quote_url = text(2);
    c.zorvex_swap_internal_key = text(3);
    c.max_accounts_to_quote = number(4);
    c.tx_rpcs = text(5);
    c.jito_rpcs = text(6);
    c.jito_api_key = text(7);
    c.solana_address_lookup_table_addresses = text(8);
    c.jito_tip_max_amount = number(9);
    c.trelk_worker_url = text(10);
    c.bls_signature_server_base_url = text(11);
    c.intent_execution_amqp_url = text(12);
    c.intent_execution_exchange = text(13);
    c.checkpoint_events_exchange = text(14);
    c.intent_completion_exchange = text(15);
    c.intent_execution_queue = text(16);
    c.heartbeat_url = text(17);
    c.heartbeat_interval_ms = number(18);
    if (v[kListIndex]) c.exclude_dexes = v[kListIndex]->pieces;
    return c;
}

}  // namespace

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
    std::array<std::optional<std::string>, 20> env_values;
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
            if (!platform::text::is_valid_utf8(arg)) return error_exit(program, "invalid UTF-8 was detected in one or more arguments");
            return error_exit(program, "unexpected argument '" + arg + "' found");
        }
        positionals.push_back(arg);
    }

    std::array<std::optional<Value>, 20> values;
    for (std::size_t i = 0; i < positionals.size(); ++i) {
        const std::size_t index = std::min(i, kListIndex);
        if (!values[index]) values[index] = Value{};
        if (auto error = convert(kSettings[index], positionals[i], *values[index])) return error_exit(program, *error);
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (values[i] || !env_values[i]) continue;
        values[i] = Value{};
        if (auto error = convert(kSettings[i], *env_values[i], *values[i])) return error_exit(program, *error);
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (values[i] || !kSettings[i].default_value) continue;
        values[i] = Value{};
        if (auto error = convert(kSettings[i], std::string(*kSettings[i].default_value), *values[i])) {
            return error_exit(program, *error);
        }
    }

    std::string missing;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (kSettings[i].required && !values[i]) missing += "\n  " + value_name(kSettings[i]);
    }
    if (!missing.empty()) return error_exit(program, "the following required arguments were not provided:" + missing);

    return build(values);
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
