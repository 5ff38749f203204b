#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon {

// The settings, read once at start-up and shared read-only afterwards. The parser's table
// (config.cpp) names the field each setting fills and gives the order of the positional arguments;
// the twenty positional settings come first, settings read from the environment only after them.
struct AppConfig {
    std::string solana_keeper_keypair;
    std::string solana_rpc_url;
    std::string solana_quote_url;
    std::string zorvex_swap_internal_key;
    std::uint64_t max_accounts_to_quote = 0;
    std::string tx_rpcs;
    std::string jito_rpcs;
    std::string jito_api_key;
    std::string solana_address_lookup_table_addresses;
    std::uint64_t jito_tip_max_amount = 0;
    std::string trelk_worker_url;
    std::string bls_signature_server_base_url;
    std::string intent_execution_amqp_url;
    std::string intent_execution_exchange;
    std::string checkpoint_events_exchange;
    std::string intent_completion_exchange;
    std::string intent_execution_queue;
    std::string heartbeat_url;
    std::uint64_t heartbeat_interval_ms = 60000;
    std::vector<std::string> exclude_dexes;
    // Environment only: how long a stop waits for the requests in flight.
    std::uint64_t shutdown_grace_ms = 25000;
    // Calls per second to each block engine; 0 (or empty): no limit. Environment only.
    std::uint32_t jito_requests_per_second = 0;
    // Environment only: the intake queue's x-queue-type; empty declares none.
    std::string intent_execution_queue_type;
    // Environment only: host:port of the metrics and health listener; empty opens none.
    std::string metrics_address;
    // Environment only: the keeper balance below which the instance is not ready; none when empty.
    std::optional<std::uint64_t> keeper_min_balance_lamports;

    // Parses the process arguments and environment. On a parse error it prints the error to
    // standard error and exits with status 2; on -h/--help it prints the help to standard
    // output and exits with status 0.
    static AppConfig parse(int argc, const char* const* argv);
};

// What the parser decided when it did not produce settings: the text for each stream and the
// exit status.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What a setting is, as the help shows it; empty for a name that is no setting.
std::string_view setting_description(std::string_view name);

// Whether the setting holds a secret (the broker URL for the password it may carry).
bool is_secret_setting(std::string_view name);

// The names of every setting, in table order.
std::vector<std::string_view> setting_names();

// "quillon {version} (commit {commit})": the version and the commit the executable was built from.
std::string version_line();

// The pure parser behind AppConfig::parse: `args` are the process arguments including the
// program path; `env` looks a variable up (nullopt when unset).
std::variant<AppConfig, ParseExit> parse_settings(const std::vector<std::string>& args, const EnvLookup& env);

// Splits a list-valued setting at every ',', keeping empty pieces and trimming nothing.
std::vector<std::string> split_setting_list(const std::string& text);

}  // namespace quillon
