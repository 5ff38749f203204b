#pragma once

// The settings as the service uses them: parsed once, after the command line and environment
// have been read, into typed values. List settings are split here and nowhere else; the keeper
// text is decoded here into the one signer handle and then wiped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "quillon/config.hpp"
#include "solana/keeper_signer.hpp"
#include "solana/pubkey.hpp"

namespace quillon {

// The configured address lookup tables: the setting's pieces as written, and their addresses
// in that order. The service refuses to start with a piece that is not an address (the start-up
// checks); built from such a setting all the same, the error is kept, and every transaction that
// uses the tables fails with it.
struct LookupTableAddresses {
    std::vector<std::string> pieces;
    platform::Result<std::vector<solana::Pubkey>> addresses;

    static LookupTableAddresses parse(const std::string& setting);
    // Whether at least one piece is non-empty; a list without one is refused at start-up.
    bool has_entry() const;
};

// Whether a split list setting holds at least one non-empty piece.
bool has_non_empty_piece(const std::vector<std::string>& pieces);

struct Settings {
    solana::KeeperSigner keeper;
    std::string solana_rpc_url;
    std::string solana_quote_url;
    std::string zorvex_swap_internal_key;
    std::uint64_t max_accounts_to_quote = 0;
    // The three list settings split at every ',', empty pieces kept, nothing trimmed.
    std::vector<std::string> tx_rpcs;
    std::vector<std::string> jito_rpcs;
    std::string jito_api_key;
    LookupTableAddresses lookup_tables;
    std::uint64_t jito_tip_max_amount = 0;
    std::string trelk_worker_url;
    std::string bls_signature_server_base_url;
    std::string intent_execution_amqp_url;
    std::string intent_execution_exchange;
    std::string checkpoint_events_exchange;
    std::string intent_completion_exchange;
    std::string intent_execution_queue;
    std::string intent_execution_queue_type;
    std::string heartbeat_url;
    std::uint64_t heartbeat_interval_ms = 60000;
    std::vector<std::string> exclude_dexes;
    std::uint32_t jito_requests_per_second = 0;  // 0: no limit
    std::string metrics_address;  // empty: no listener
    std::optional<std::uint64_t> keeper_min_balance_lamports;

    // Takes the parsed record apart; its keeper text is wiped once decoded. Cannot fail: the
    // service checks the values before (startup_checks.hpp), and what a setting's users refuse
    // beyond that, they refuse when they are built.
    static Settings from(AppConfig config);
};

}  // namespace quillon
