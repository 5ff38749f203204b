/*
 * Judges a parsed AppConfig with a static table that pairs a setting's name with a function
 * returning what is wrong, or nullopt when the value passes. Small functions judge one kind of
 * value, and list_problem applies one of them to the items of a comma-separated list in turn.
 * check_settings runs the whole table, adds the log filter's verdict and returns what it
 * collected, which problem_lines turns into text. Values decoded along the way are dropped; the
 * config is left unchanged.
 */
#include "quillon/startup_checks.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "common/amqp.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "quillon/observability/metrics_server.hpp"
#include "solana/keypair.hpp"
#include "solana/pubkey.hpp"

namespace quillon {
namespace {

using Problem = std::optional<std::string>;

// Trims a copy at both ends and compares, so whitespace inside the text is not noticed here.
bool has_surrounding_whitespace(std::string_view text) { return platform::text::trim(text, " \t\r\n") != text; }

// The keypair must sign: base58 of exactly 64 bytes whose second half is the public key of the
// first. The decoder's texts name sizes and positions only, never the text.
Problem keypair_problem(const std::string& text) {
    if (text.empty()) return "is empty";
    // Tested before decoding so that a stray line break from a key file gets its own message
    // instead of a decoder error.
    if (has_surrounding_whitespace(text)) {
        return "has whitespace (a space, tab or line break) before or after the key; remove it";
    }
    // Decoded only to see whether it works; Settings::from decodes the text again for the signer.
    auto keypair = solana::Keypair::from_base58(text);
    if (keypair) return std::nullopt;
    return fmt::format("{} (expected base58 of 64 bytes: a secret key, then its public key)", keypair.error().message);
}

Problem url_problem(const std::string& url) { return platform::http_url_problem(url); }

Problem address_problem(const std::string& text) {
    auto address = solana::Pubkey::from_base58(text);
    if (address) return std::nullopt;
    return fmt::format("is not an address, base58 of 32 bytes: {}", address.error().message);
}

// A comma-separated list: every item must pass `item_problem`, an empty one or one with spaces
// around it included (items are taken as written, never trimmed). The first bad item is named by
// its place.
Problem list_problem(const std::string& setting, const std::function<Problem(const std::string&)>& item_problem) {
    // Uses the same split as Settings::from, so the items judged here are the ones the service
    // will use.
    const auto items = split_setting_list(setting);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Problem problem;
        if (items[i].empty()) {
            problem = "is empty";
        } else if (has_surrounding_whitespace(items[i])) {
            problem = "has whitespace around it (items are separated by ',' alone)";
        } else {
            // Reached only by a non-empty item without surrounding whitespace, so item_problem
            // need not handle those cases.
            problem = item_problem(items[i]);
        }
        // Places count from 1: in "a,,b", if the first item passes, the result is "item 2 of 3 is
        // empty". Later items are not looked at, so a list yields at most one problem.
        if (problem) return fmt::format("item {} of {} {}", i + 1, items.size(), *problem);
    }
    return std::nullopt;
}

Problem broker_url_problem(const std::string& url) {
    auto address = common::amqp::parse_broker_url(url);
    if (address) return std::nullopt;
    return address.error().message;
}

// An exchange or queue name the broker can declare: a short string, and not the empty name that
// means the default exchange or a server-named queue.
Problem broker_name_problem(const std::string& name) {
    if (name.empty()) return "is empty";
    // An AMQP short string stores its length in one byte. The limit is in bytes, not characters:
    // 255 passes and 256 is refused.
    if (name.size() > 255) return fmt::format("is {} bytes long, at most 255", name.size());
    return std::nullopt;
}

Problem heartbeat_interval_problem(std::uint64_t interval_ms) {
    if (interval_ms == 0) return "is 0: the heartbeat would be sent without a pause";
    // The limit itself is accepted: 86400000 ms passes, 86400001 does not.
    if (interval_ms > kLongestHeartbeatIntervalMs) {
        return fmt::format("is more than a day ({} ms at most)", kLongestHeartbeatIntervalMs);
    }
    return std::nullopt;
}

// Empty opens no listener; anything else must be host:port.
Problem metrics_address_problem(const std::string& address) {
    if (address.empty()) return std::nullopt;
    auto parsed = observability::parse_listen_address(address);
    if (parsed) return std::nullopt;
    return parsed.error().message;
}

// One row of the table. The name is a view, so it must refer to text that outlives the table, as
// the string literals below do. The function returns nullopt for a good value, and its text must
// not quote a bad one, since the text ends up in the error output.
struct Check {
    std::string_view setting;
    std::function<Problem(const AppConfig&)> problem;
};

// In the order of the settings.
const std::vector<Check>& checks() {
    // Built once, on the first call, and shared by later ones. The order of the rows is the order
    // in which problems are reported.
    static const std::vector<Check> table = {
        {"SOLANA_KEEPER_KEYPAIR", [](const AppConfig& c) { return keypair_problem(c.solana_keeper_keypair); }},
        {"SOLANA_RPC_URL", [](const AppConfig& c) { return url_problem(c.solana_rpc_url); }},
        {"SOLANA_QUOTE_URL", [](const AppConfig& c) { return url_problem(c.solana_quote_url); }},
        {"TX_RPCS", [](const AppConfig& c) { return list_problem(c.tx_rpcs, url_problem); }},
        {"JITO_RPCS", [](const AppConfig& c) { return list_problem(c.jito_rpcs, url_problem); }},
        {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES",
         [](const AppConfig& c) { return list_problem(c.solana_address_lookup_table_addresses, address_problem); }},
        {"TRELK_WORKER_URL", [](const AppConfig& c) { return url_problem(c.trelk_worker_url); }},
        {"BLS_SIGNATURE_SERVER_BASE_URL", [](const AppConfig& c) { return url_problem(c.bls_signature_server_base_url); }},
        {"INTENT_EXECUTION_AMQP_URL",
         [](const AppConfig& c) {
             // Several URLs name the nodes of one cluster; each must be one.
             const auto& urls = c.intent_execution_amqp_url;
             // A single URL is judged directly, so its message carries no "item 1 of 1". Any comma
             // makes it a list, so a trailing one after a good URL is refused as "item 2 of 2 is
             // empty".
             return urls.find(',') == std::string::npos ? broker_url_problem(urls) : list_problem(urls, broker_url_problem);
         }},
        {"INTENT_EXECUTION_EXCHANGE", [](const AppConfig& c) { return broker_name_problem(c.intent_execution_exchange); }},
        {"CHECKPOINT_EVENTS_EXCHANGE",
         [](const AppConfig& c) { return broker_name_problem(c.checkpoint_events_exchange); }},
        {"INTENT_COMPLETION_EXCHANGE",
         [](const AppConfig& c) { return broker_name_problem(c.intent_completion_exchange); }},
        {"INTENT_EXECUTION_QUEUE", [](const AppConfig& c) { return broker_name_problem(c.intent_execution_queue); }},
        {"HEARTBEAT_URL",
         [](const AppConfig& c) { return c.heartbeat_url.empty() ? Problem{} : url_problem(c.heartbeat_url); }},
        {"HEARTBEAT_INTERVAL_MS", [](const AppConfig& c) { return heartbeat_interval_problem(c.heartbeat_interval_ms); }},
        {"INTENT_EXECUTION_QUEUE_TYPE", [](const AppConfig& c) { return queue_type_problem(c.intent_execution_queue_type); }},
        {"METRICS_ADDRESS", [](const AppConfig& c) { return metrics_address_problem(c.metrics_address); }},
    };
    return table;
}

}  // namespace

// The comparison is exact, so "Quorum" is refused. The table above can call this function because
// the header declares it.
std::optional<std::string> queue_type_problem(const std::string& queue_type) {
    if (queue_type.empty() || queue_type == "classic" || queue_type == "quorum") return std::nullopt;
    return "is not a queue type: expected classic or quorum, or empty for the broker's default";
}

std::vector<SettingProblem> check_settings(const AppConfig& config, std::optional<std::string_view> log_filter) {
    std::vector<SettingProblem> problems;
    for (const auto& check : checks()) {
        // Goes on after a problem, so that one failed start shows everything to correct and not
        // just the first bad setting.
        if (auto problem = check.problem(config)) problems.push_back({std::string(check.setting), std::move(*problem)});
    }
    // An unset filter is skipped, while one that is set but empty still goes to the parser.
    if (log_filter && !platform::parse_log_filter(*log_filter)) {
        problems.push_back({std::string(platform::kLogFilterVariable),
                            fmt::format("is not a log level; accepted: {}", platform::kLogFilterNames)});
    }
    return problems;
}

// Ends every line with a line break and gives an empty string when there are no problems. A zero
// heartbeat interval reads "error: HEARTBEAT_INTERVAL_MS: is 0: the heartbeat would be sent
// without a pause".
std::string problem_lines(const std::vector<SettingProblem>& problems) {
    std::string text;
    for (const auto& p : problems) text += fmt::format("error: {}: {}\n", p.setting, p.problem);
    return text;
}

}  // namespace quillon
