/*
 * Reads Solana accounts over RPC and keeps what it learns in caches shared by the copies of a
 * client. A cached method looks in its cache first, reads the chain on a miss and stores successes
 * only, so the next call tries a failed read again. Mint-owner and lookup-table reads are repeated
 * after a pause, while the epoch and transfer-fee reads are made once per call, the latter without
 * a cache. create() must come first, since it builds the RPC handle and caches that the other
 * methods use unchecked.
 */
#include "quillon/clients/solana_rpc_client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "onchain/bank_addresses.hpp"
#include "platform/runtime.hpp"
#include "solana/lookup_table.hpp"
#include "solana/programs.hpp"
#include "solana/token_mint.hpp"

namespace quillon::clients {

namespace bank = onchain::halvora_bank;
using platform::Result;

namespace {

constexpr auto kMintAccountTimeToLive = std::chrono::seconds(172800);
constexpr std::uint64_t kMintAccountBound = std::numeric_limits<std::uint64_t>::max();
constexpr auto kEpochTimeToLive = std::chrono::milliseconds(86);
constexpr std::uint64_t kEpochBound = 1;

constexpr int kMintProgramMaxRetries = 10;  // 11 reads in all
constexpr auto kMintProgramPause = std::chrono::milliseconds(100);
constexpr int kLookupTableAttempts = 10;
constexpr auto kLookupTablePause = std::chrono::milliseconds(50);

constexpr auto kRpcTimeout = std::chrono::seconds(30);

// The caller must pass at least 8 bytes. Byte i is shifted up by 8 * i bits: 2C 01 and six zero
// bytes give 44 + 256 = 300.
std::uint64_t read_u64_le(platform::ByteView bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// One read of an account that must exist: a missing account is a failed read.
Result<solana::Account> read_existing_account(const solana::RpcClient& rpc, const solana::Pubkey& address) {
    // Reads at the client's own commitment, which create() sets to finalized, so an account
    // created moments ago counts as missing until its block is finalized.
    auto account = rpc.get_account_info(address, rpc.commitment());
    if (!account) return std::unexpected(account.error());
    if (!*account) return platform::fail_internal("AccountNotFound: pubkey=" + address.to_base58());
    return std::move(**account);
}

}  // namespace

std::optional<std::uint64_t> decode_merkle_root_state_epoch(platform::ByteView data) {
    // All 328 bytes (8 + 8 * 40) must be present although only bytes 8 to 15 are read, so a
    // truncated account gives none rather than an epoch.
    if (data.size() < kMerkleRootStateDecodedSize) return std::nullopt;
    // Entries 1 to 7 hold older epochs; only the current one, entry 0, is of use.
    return read_u64_le(data.subspan(8, 8));
}

std::optional<solana::AddressLookupTableAccount> LookupTableCache::get(const solana::Pubkey& address) const {
    std::shared_lock lock(mutex_);
    const auto it = tables_.find(address);
    if (it == tables_.end()) return std::nullopt;
    return it->second;
}

void LookupTableCache::insert(solana::AddressLookupTableAccount table) {
    std::unique_lock lock(mutex_);
    // Copied out first: the key argument would otherwise refer into the very object being moved.
    const solana::Pubkey key = table.key;
    tables_.insert_or_assign(key, std::move(table));
}

Result<SolanaRpcClient> SolanaRpcClient::create(SolanaRpcClientOptions options) {
    if (!options.lookup_tables.has_entry()) return platform::fail_internal(std::string(kLookupTableAddressesEmpty));

    SolanaRpcClient client;
    // The URL is used here before the next statement moves it away. The time source likewise moves
    // last, after both caches have taken their clock hook from it.
    client.rpc_client_ = std::make_shared<solana::RpcClient>(options.rpc_url, solana::Commitment::finalized, kRpcTimeout,
                                                            std::move(options.http));
    client.rpc_url_ = std::move(options.rpc_url);
    client.mint_account_cache_ = std::make_shared<platform::TtlCache<solana::Pubkey, solana::Pubkey>>(
        kMintAccountTimeToLive, kMintAccountBound, options.time.monotonic_hook());
    client.epoch_cache_ = std::make_shared<platform::TtlCache<std::string, std::uint64_t>>(kEpochTimeToLive, kEpochBound,
                                                                                           options.time.monotonic_hook());
    client.lookup_table_cache_ = std::make_shared<LookupTableCache>();
    client.lookup_tables_ = std::make_shared<const LookupTableAddresses>(std::move(options.lookup_tables));
    client.time_ = std::move(options.time);
    return client;
}

std::uint64_t SolanaRpcClient::get_merkle_root_state_epoch() const {
    const solana::Pubkey& state = bank::merkle_root_state_address();
    static const std::string key = state.to_base58();
    if (auto cached = epoch_cache_->get(key)) return *cached;

    auto account = rpc_client_->get_account_info(state, solana::Commitment::confirmed);
    if (!account) {
        spdlog::error("Failed to get merkle root state account from solana due to rpc error: {}", account.error().message);
        return 0;
    }
    std::optional<std::uint64_t> epoch;
    if (*account) epoch = decode_merkle_root_state_epoch((*account)->data);
    if (!epoch) {
        // A missing account and one too short to decode are the same fault to the operator.
        spdlog::error("Merkle root state account has not value");
        return 0;
    }
    // Reached only with a decoded epoch. The 0 returned on failure is never cached, so the next
    // call reads the account again.
    epoch_cache_->insert(key, *epoch);
    return *epoch;
}

Result<solana::Pubkey> SolanaRpcClient::get_solana_token_mint_program(const solana::Pubkey& mint) const {
    if (auto cached = mint_account_cache_->get(mint)) return *cached;
    // The failure after the last read carries that read's code: a node that never answered is an
    // outage, whatever the count.
    platform::ErrorCode last_failure = platform::ErrorCode::internal;
    // Attempts 0 to 10 read the mint and attempt 11 only reports the failure. A pause follows each
    // failed read, so a mint that cannot be read costs at least 11 * 100 ms = 1.1 s.
    for (int attempt = 0;; ++attempt) {
        if (attempt > kMintProgramMaxRetries) {
            return platform::fail("Failed to get solana token mint's program id after max retries", last_failure);
        }
        auto account = read_existing_account(*rpc_client_, mint);
        if (account) {
            mint_account_cache_->insert(mint, account->owner);
            return account->owner;
        }
        last_failure = account.error().code;
        spdlog::warn("Failed to get solana token mint's program id from rpc due to: {}", account.error().message);
        time_.pause(kMintProgramPause);
    }
}

Result<std::vector<solana::AddressLookupTableAccount>> SolanaRpcClient::get_address_lookup_table_accounts(
    std::vector<solana::Pubkey> addresses) const {
    std::vector<solana::AddressLookupTableAccount> tables;
    tables.reserve(addresses.size());
    for (const auto& address : addresses) {
        if (auto cached = lookup_table_cache_->get(address)) {
            tables.push_back(std::move(*cached));
            continue;
        }
        std::optional<solana::AddressLookupTableAccount> table;
        platform::ErrorCode last_failure = platform::ErrorCode::internal;
        for (int attempt = 0; attempt < kLookupTableAttempts && !table; ++attempt) {
            auto account = read_existing_account(*rpc_client_, address);
            if (account) {
                if (auto decoded = solana::decode_address_lookup_table(account->data)) {
                    table = solana::AddressLookupTableAccount{address, std::move(decoded->addresses)};
                    break;
                }
                // Set again because an earlier attempt may have left an RPC failure's code here,
                // while this read was answered but did not decode.
                last_failure = platform::ErrorCode::internal;
            } else {
                last_failure = account.error().code;
            }
            // Failures here are not logged: the final error names the table.
            time_.pause(kLookupTablePause);
        }
        // One table that cannot be had fails the whole call. Tables read before it stay cached, so
        // a repeated call does not fetch them again.
        if (!table) return platform::fail("Failed to get address look up table: " + address.to_base58(), last_failure);
        lookup_table_cache_->insert(*table);
        tables.push_back(std::move(*table));
    }
    return tables;
}

Result<bool> SolanaRpcClient::token_has_transfer_fee_extension(const solana::Pubkey& mint) const {
    auto account = rpc_client_->get_account_info(mint, solana::Commitment::confirmed);
    if (!account) return platform::fail_due_to("Failed to get token mint account from solana", account.error());
    if (!*account) return platform::fail_internal("Rpc account info for token mint not found");
    // The owner decides before the data is decoded: a mint of the older token program cannot carry
    // extensions, so it gives false, as does an account of any other program.
    if ((*account)->owner != solana::kToken2022ProgramId) return false;
    auto decoded = solana::decode_token_2022_mint((*account)->data);
    if (!decoded) return platform::fail_internal("Failed to unpack token mint account data");
    return decoded->transfer_fee_config().has_value();
}

}  // namespace quillon::clients
