/*
 * Turns the parsed configuration into the typed values the service works with. Plain strings are
 * moved out of the config, list settings are split, and the keeper text is decoded and wiped.
 * Nothing here reports a failure to the caller: a keeper or lookup table address that does not
 * decode is stored as an error inside its own object, where its users meet it.
 */
#include "quillon/settings.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quillon {

// False for an empty vector too. A setting of "," splits into two empty pieces and so counts as
// having none.
bool has_non_empty_piece(const std::vector<std::string>& pieces) {
    return std::ranges::any_of(pieces, [](const std::string& piece) { return !piece.empty(); });
}

LookupTableAddresses LookupTableAddresses::parse(const std::string& setting) {
    // The addresses start as a successful empty list, which the loop fills in the order of the
    // pieces.
    LookupTableAddresses out{split_setting_list(setting), std::vector<solana::Pubkey>{}};
    out.addresses->reserve(out.pieces.size());
    for (const auto& piece : out.pieces) {
        auto address = solana::Pubkey::from_base58(piece);
        if (!address) {
            // The first bad piece replaces the whole result, addresses already decoded included,
            // so users get either the complete list or an error. The loop must stop here, since
            // there is no longer a list to append to. The pieces stay as they were split.
            out.addresses = platform::fail_internal(fmt::format("Invalid address lookup table address: {}", address.error().message));
            break;
        }
        out.addresses->push_back(*address);
    }
    return out;
}

bool LookupTableAddresses::has_entry() const { return has_non_empty_piece(pieces); }

Settings Settings::from(AppConfig config) {
    Settings s;
    s.keeper = solana::KeeperSigner::from_base58(config.solana_keeper_keypair);
    // Has to follow the decoding, which reads this text. It overwrites the buffer of this
    // function's own parameter, as the config is taken by value.
    OPENSSL_cleanse(config.solana_keeper_keypair.data(), config.solana_keeper_keypair.size());
    s.solana_rpc_url = std::move(config.solana_rpc_url);
    s.solana_quote_url = std::move(config.solana_quote_url);
    s.zorvex_swap_internal_key = std::move(config.zorvex_swap_internal_key);
    s.max_accounts_to_quote = config.max_accounts_to_quote;
    s.tx_rpcs = split_setting_list(config.tx_rpcs);
    s.jito_rpcs = split_setting_list(config.jito_rpcs);
    s.jito_api_key = std::move(config.jito_api_key);
    s.lookup_tables = LookupTableAddresses::parse(config.solana_address_lookup_table_addresses);
    s.jito_tip_max_amount = config.jito_tip_max_amount;
    s.trelk_worker_url = std::move(config.trelk_worker_url);
    s.bls_signature_server_base_url = std::move(config.bls_signature_server_base_url);
    s.intent_execution_amqp_url = std::move(config.intent_execution_amqp_url);
    s.intent_execution_exchange = std::move(config.intent_execution_exchange);
    s.checkpoint_events_exchange = std::move(config.checkpoint_events_exchange);
    s.intent_completion_exchange = std::move(config.intent_completion_exchange);
    s.intent_execution_queue = std::move(config.intent_execution_queue);
    s.intent_execution_queue_type = std::move(config.intent_execution_queue_type);
    s.heartbeat_url = std::move(config.heartbeat_url);
    s.heartbeat_interval_ms = config.heartbeat_interval_ms;
    s.jito_requests_per_second = config.jito_requests_per_second;
    s.exclude_dexes = std::move(config.exclude_dexes);
    s.metrics_address = std::move(config.metrics_address);
    s.keeper_min_balance_lamports = config.keeper_min_balance_lamports;
    return s;
}

}  // namespace quillon
