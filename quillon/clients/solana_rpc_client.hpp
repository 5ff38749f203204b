#pragma once

// Cached reads of Solana chain state: the bank's merkle-root epoch, the token program of a mint,
// address lookup tables and the transfer-fee extension of a mint. Copies are cheap and share the
// RPC handle and every cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/cache.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "quillon/settings.hpp"
#include "solana/message.hpp"
#include "solana/pubkey.hpp"
#include "solana/rpc_client.hpp"

namespace quillon::clients {

inline constexpr std::string_view kLookupTableAddressesEmpty = "Solana address lookup table addresses are empty";

// Length of the part of the merkle-root-state account that is decoded: a discriminator and eight
// (epoch, root) entries.
inline constexpr std::size_t kMerkleRootStateDecodedSize = 8 + 8 * 40;

// The epoch of entry 0 of merkle-root-state account data; none when the data is too short.
std::optional<std::uint64_t> decode_merkle_root_state_epoch(platform::ByteView data);

// Lookup tables by address, kept for the life of the process: once read, a table is never read
// again (a table extended on chain later is not seen).
class LookupTableCache {
public:
    std::optional<solana::AddressLookupTableAccount> get(const solana::Pubkey& address) const;
    void insert(solana::AddressLookupTableAccount table);

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<solana::Pubkey, solana::AddressLookupTableAccount> tables_;
};

struct SolanaRpcClientOptions {
    std::string rpc_url;
    LookupTableAddresses lookup_tables;
    // The caches' expiries run on its monotonic time and the pauses between retried reads are
    // taken on it; tests hand a clock of their own.
    platform::TimeSource time{};
    platform::HttpClient http{};
};

class SolanaRpcClient {
public:
    // Fails with "Solana address lookup table addresses are empty" when the lookup-table list
    // has no non-empty piece. No network traffic.
    static platform::Result<SolanaRpcClient> create(SolanaRpcClientOptions options);

    // The bank's current merkle-root epoch. Never fails: a failed read is logged and gives 0.
    std::uint64_t get_merkle_root_state_epoch() const;

    // The program that owns `mint` (the token program or Token-2022). Up to 11 reads, 100 ms apart.
    platform::Result<solana::Pubkey> get_solana_token_mint_program(const solana::Pubkey& mint) const;

    // One decoded table per address, in order. Up to 10 reads per uncached table, 50 ms apart.
    platform::Result<std::vector<solana::AddressLookupTableAccount>> get_address_lookup_table_accounts(
        std::vector<solana::Pubkey> addresses) const;

    // Whether `mint` is a Token-2022 mint carrying the transfer-fee configuration extension.
    platform::Result<bool> token_has_transfer_fee_extension(const solana::Pubkey& mint) const;

    // Shared by every copy: also used directly for blockhashes, simulation and signature statuses.
    const std::shared_ptr<solana::RpcClient>& rpc_client() const { return rpc_client_; }
    // Bundle simulation is posted here.
    const std::string& rpc_url() const { return rpc_url_; }
    // The configured lookup tables, parsed once.
    const LookupTableAddresses& configured_lookup_tables() const { return *lookup_tables_; }

private:
    SolanaRpcClient() = default;

    std::shared_ptr<solana::RpcClient> rpc_client_;
    std::string rpc_url_;
    // The owner (token program) of each mint account by mint address, 48 hours each. Only the
    // owner is ever read: a whole record (up to 10 MiB of data) would let any address a request
    // names as its mint hold that much for two days.
    std::shared_ptr<platform::TtlCache<solana::Pubkey, solana::Pubkey>> mint_account_cache_;
    // The merkle-root epoch by the base58 text of the state account's address, 86 ms.
    std::shared_ptr<platform::TtlCache<std::string, std::uint64_t>> epoch_cache_;
    std::shared_ptr<LookupTableCache> lookup_table_cache_;
    std::shared_ptr<const LookupTableAddresses> lookup_tables_;
    platform::TimeSource time_;
};

}  // namespace quillon::clients
