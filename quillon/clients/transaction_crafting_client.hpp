#pragma once

// The service's only builder and signer of Solana transactions. Every transaction is a v0
// transaction with the keeper as fee payer and only signer, carrying a blockhash fetched for it
// alone.
//
// The operations are spread over several source files by subject: packing, compute budget,
// buffers and the tip live in transaction_crafting_client.cpp; the intent instructions and
// request transactions have a file of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onchain/encoding.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time_source.hpp"
#include "quillon/clients/jito_request_pacer.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client_intents.hpp"
#include "quillon/helpers/solana_helpers.hpp"
#include "solana/instruction.hpp"
#include "solana/keeper_signer.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"

namespace common::clients {
class ZorvexQuoteClient;
}

namespace quillon::clients {

// Compute-budget values of the repack: the price every repacked transaction pays and the margin
// added to the simulated consumption.
inline constexpr std::uint64_t kRepackUnitPrice = 350000;
inline constexpr std::uint32_t kRepackUnitLimitMargin = 20000;

// Buffer chunks: the price they are simulated with, and the budget used when no simulation result
// is available.
inline constexpr std::uint64_t kBufferSimulationUnitPrice = 500000;
inline constexpr std::uint64_t kBufferFallbackUnitPrice = 350000;
inline constexpr std::uint32_t kBufferFallbackUnitLimit = 200000;
inline constexpr std::size_t kRequestBufferChunkHashes = 24;
inline constexpr std::size_t kMerkleProofBufferChunkHashes = 28;

// The wire size of the buffer transaction that carries `instruction` with `keeper` paying: the
// instruction behind a unit price and a unit limit, the largest form a chunk is packed in. The
// size depends on neither the blockhash nor the budget values, so it is known before any call.
std::size_t buffer_transaction_size(const solana::Pubkey& keeper, const solana::Instruction& instruction);

// The main transactions (request-swap, request-withdrawal, invalidation) are simulated behind
// this limit, the largest the runtime grants: without one the runtime allows 200,000 units per
// instruction, and a program needing more would fail the simulation meant to measure it.
inline constexpr std::uint32_t kMainSimulationUnitLimit = 1400000;

// The merkle-root update is simulated and, failing that, packed with this one budget.
inline constexpr std::uint64_t kUpdateMerkleRootUnitPrice = 200000;
inline constexpr std::uint32_t kUpdateMerkleRootUnitLimit = 1400000;

inline constexpr std::string_view kJitoRpcUrlsEmpty = "Jito RPC URLs are empty";
inline constexpr std::string_view kNoJitoTipAccount = "No jito tip account found";
inline constexpr std::string_view kTipAccountsPath = "/api/v1/getTipAccounts";
inline constexpr std::chrono::milliseconds kTipAccountsPause{1000};

// A transaction with the custom program error its simulation ended in, if it did: then the
// transaction is the simulated one, not a repacked one.
struct RepackResult {
    solana::VersionedTransaction transaction;
    std::optional<std::uint32_t> custom_error_code;
};

// What simulating a transaction told us: the units it consumed, or the custom program error
// one of its instructions failed with.
struct CustomProgramError {
    std::uint32_t code = 0;
    bool operator==(const CustomProgramError&) const = default;
};
using ComputeUnitsOutcome = std::variant<std::uint64_t, CustomProgramError>;

// The merkle-root update transaction, and the two instructions (price 200000, the update) that
// a caller may pack again itself.
struct UpdateMerkleRootTransaction {
    solana::VersionedTransaction transaction;
    std::vector<solana::Instruction> instructions;
    std::optional<std::uint32_t> custom_error_code;
};

// The unit limit of a repacked transaction: consumption plus the margin, saturating at the
// 32-bit maximum instead of wrapping for an absurd simulated consumption.
std::uint32_t repacked_unit_limit(std::uint64_t consumed_units);

// A simulation's log lines as the error log shows them: Some(["line", ...]) or None.
std::string render_log_lines(const std::optional<std::vector<std::string>>& logs);

// The tip-account texts of a getTipAccounts reply body: the texts of a "result" array in order,
// other elements skipped; nothing when there is no such array. An error when the body is not
// JSON.
platform::Result<std::vector<std::string>> read_tip_accounts_reply(std::string_view body);

// The lamport amount every tip transfer pays: one cell shared by every copy of the crafting
// client, written by the tip-floor loop alone (one relaxed store), read once per tip transaction.
using JitoTipFloor = std::atomic<std::uint64_t>;

struct TransactionCraftingClientOptions {
    solana::KeeperSigner keeper;
    // The Jito URLs as split from the setting; tip accounts are fetched from the first only.
    std::vector<std::string> jito_rpcs;
    // The shared tip floor; a new one at 0 when none is given.
    std::shared_ptr<JitoTipFloor> jito_tip_floor;
    // Pause between tip-account requests; tests shorten it.
    std::chrono::milliseconds tip_accounts_pause = kTipAccountsPause;
    // Where that pause is taken.
    platform::TimeSource time{};
    // The process's turns at each block engine; none: unpaced.
    std::shared_ptr<JitoPacing> pacing{};
};

// ---- builders that need only the keeper's public key

// One instruction per chunk of 24 proof hashes; the whole request data rides in the first.
platform::Result<std::vector<solana::Instruction>> craft_create_or_append_request_buffer_ix(
    const solana::Pubkey& keeper, const solana::Pubkey& request_account, const onchain::Hash32& request_seed,
    std::uint32_t proof_hash_count, std::uint64_t epoch, std::uint64_t valid_till, std::uint32_t leaf_index,
    const onchain::BlsPublicKey& aggregated_public_key, const onchain::BlsSignature& aggregated_signature,
    const std::vector<onchain::Hash32>& proof_hashes, const platform::Bytes& request_data);

// One instruction per chunk of 28 proof hashes.
platform::Result<std::vector<solana::Instruction>> craft_create_merkle_proof_buffer_ix(
    const solana::Pubkey& keeper, const onchain::Hash32& merkle_proof_seed, std::uint32_t proof_hash_count,
    std::uint64_t epoch, std::uint32_t leaf_index, const onchain::BlsPublicKey& aggregated_public_key,
    const std::vector<onchain::Hash32>& proof_hashes);

// The bank `request` executing `execute_instruction`: nine fixed accounts, then the executed
// instruction's accounts; its data stays out (the request buffer holds it).
solana::Instruction craft_request_instruction(const solana::Pubkey& keeper, const solana::Pubkey& request_account,
                                              std::uint64_t valid_till, const onchain::Hash32& request_seed,
                                              const solana::Instruction& execute_instruction);

// The runtime locks at most this many distinct accounts in one transaction, those its lookup
// tables load included.
inline constexpr std::size_t kMaxTransactionAccountLocks = 64;

// The distinct accounts a request-swap transaction holds besides the aggregator's route: the
// keeper, the compute-budget program of its landed form, and the bank `request` around `fill`
// (its program, its fixed accounts and the fill's). A route may share some of them; none is
// counted as shared, so the count is never below what the route leaves room for.
std::size_t request_swap_own_account_count(const solana::Pubkey& keeper, const solana::Pubkey& request_account,
                                           std::uint64_t valid_till, const solana::Instruction& fill);

// The most accounts a route may take so that a transaction holding `own_accounts` besides it
// stays within the lock limit; 0 when there is no room at all.
std::uint64_t route_account_budget(std::size_t own_accounts);

// The bank `sweep` of one bridge deposit for `mint` under `token_program`. The deposit record's
// addresses are decoded here: one that is no address fails every delivery of the record alike.
platform::Result<solana::Instruction> craft_execute_sweep_instruction(
    const solana::Pubkey& keeper, const common::shared_structs::bridge_program_pda::BridgeDepositRequestPda& deposit,
    const solana::Pubkey& mint, const solana::Pubkey& token_program);

class TransactionCraftingClient {
public:
    // Fails with "Jito RPC URLs are empty" when no piece of `jito_rpcs` is non-empty, then
    // fetches the tip accounts from the first piece only (waiting until it answers with
    // accounts, or until `stop` is requested, which leaves the list empty).
    static platform::Result<TransactionCraftingClient> create(
        TransactionCraftingClientOptions options, SolanaRpcClient rpc,
        std::shared_ptr<const common::clients::ZorvexQuoteClient> quote, std::stop_token stop = {});

    // A client of parts already at hand, with no tip-account fetch. A null tip floor gives a
    // new one at 0.
    TransactionCraftingClient(solana::KeeperSigner keeper, SolanaRpcClient rpc,
                              std::shared_ptr<const common::clients::ZorvexQuoteClient> quote,
                              std::vector<std::string> jito_tip_accounts,
                              std::shared_ptr<JitoTipFloor> jito_tip_floor = nullptr);

    // POSTs getTipAccounts to "{url}/api/v1/getTipAccounts" once per pause until the reply holds
    // at least one account text. A failed request and a reply that is not JSON are logged and
    // tried again; the only error is a stop request.
    // Each request waits for its turn at `pacer`, the engine's, when one is given.
    static platform::Result<std::vector<std::string>> get_all_jito_tip_accounts(
        const std::string& url, std::chrono::milliseconds pause = kTipAccountsPause,
        std::stop_token stop = {}, const platform::HttpClient& http = {}, const platform::TimeSource& time = {},
        JitoRequestPacer* pacer = nullptr);

    // ---- packing and compute budget

    // Signs `instructions` as a v0 transaction compiled against `lookup_tables`, with a blockhash
    // fetched for this call.
    platform::Result<solana::VersionedTransaction> pack_instructions(
        std::vector<solana::Instruction> instructions,
        std::vector<solana::AddressLookupTableAccount> lookup_tables) const;

    // Packs `compute_budget` + `instructions`, simulates, and packs `instructions` again behind
    // price 350000 and limit consumed + 20000. A custom program error in the simulation gives the
    // simulated transaction with its code instead.
    platform::Result<RepackResult> simulate_and_repack(std::vector<solana::Instruction> compute_budget,
                                                       std::vector<solana::Instruction> instructions,
                                                       std::vector<solana::AddressLookupTableAccount> lookup_tables) const;

    // Packs a unit-limit instruction followed by `instructions` (no price instruction).
    platform::Result<solana::VersionedTransaction> pack_transaction_with_compute_budget(
        std::vector<solana::Instruction> instructions, std::uint32_t compute_unit_limit,
        std::vector<solana::AddressLookupTableAccount> lookup_tables) const;

    platform::Result<ComputeUnitsOutcome> simulate_transaction_for_compute_units(
        const solana::VersionedTransaction& transaction) const;

    // ---- request and merkle-proof buffers, merkle-root update

    // One transaction per request-buffer chunk, each simulated for its budget (a fixed budget when
    // the simulation cannot be had). Refused with code too_large before any call when a chunk's
    // transaction would be over the 1232-byte packet: it could never land.
    platform::Result<std::vector<RepackResult>> craft_create_or_append_request_buffer_tx(
        const std::vector<onchain::Hash32>& proof_hashes, const platform::Bytes& request_data,
        const solana::Pubkey& request_account, std::uint64_t epoch, std::uint64_t valid_till,
        const onchain::BlsPublicKey& aggregated_public_key, const onchain::BlsSignature& aggregated_signature,
        std::uint32_t leaf_index) const;

    // One transaction per merkle-proof-buffer chunk, for the buffer of `seed` and the keeper;
    // refused as the request buffer is when a chunk's transaction would be over the packet.
    platform::Result<std::vector<RepackResult>> craft_create_merkle_proof_buffer_tx(
        const std::vector<onchain::Hash32>& proof_hashes, const helpers::solana_helpers::MerkleProofSeed& seed,
        std::uint64_t epoch, std::uint32_t leaf_index, const onchain::BlsPublicKey& aggregated_public_key) const;

    // Sets the merkle root of `epoch`; the proof is read from the epoch's merkle-proof buffer.
    platform::Result<UpdateMerkleRootTransaction> craft_update_merkle_root_transaction(
        std::uint64_t epoch, const onchain::Hash32& merkle_root,
        const onchain::BlsSignature& aggregated_signature) const;

    // ---- intent instructions and request transactions (transaction_crafting_client_intents.cpp)

    // The implementation program's flash fill, or its delegate fill when a token carrying a transfer
    // fee is sold; reads the two mints' token programs at once.
    platform::Result<ExecuteSwapInstruction> craft_execute_swap_instruction(const solana::Pubkey& request_account,
                                                                            const solana::Pubkey& token_mint,
                                                                            const onchain::SwapRequest& swap_request,
                                                                            bool has_transfer_fee_extension) const;

    // The implementation program's `withdraw` of the request's whole amount to its recipient.
    platform::Result<ExecuteWithdrawalInstruction> craft_execute_withdrawal_instruction(
        const onchain::WithdrawalRequest& withdrawal, const solana::Pubkey& request_account) const;

    // The aggregator's setup instructions (none for a delegate fill), the bank `request` around the
    // fill, the aggregator's swap; against the configured tables, then the aggregator's. The
    // transaction is packed for simulation, behind the simulation limit; the instructions handed
    // back are without it. Refused with "VersionedTransaction too large, transaction size: {}"
    // when it is above 1231 bytes (as it lands, packed again with its measured limit in the same
    // place). `token_mint` is the mint the swap request's text names.
    platform::Result<RequestTransaction> craft_request_swap_transaction(
        const onchain::SwapRequest& swap_request, const solana::Pubkey& request_account,
        const solana::Pubkey& token_mint, bool has_transfer_fee_extension,
        common::shared_structs::quote::ZorvexQuoteResponse quote_response) const;

    // The vault's and the recipient's token-account creations and the bank `request` around the
    // `withdraw`; against the configured tables. Packed behind the simulation limit, as the swap.
    platform::Result<RequestTransaction> craft_request_withdrawal_transaction(
        const onchain::WithdrawalRequest& withdrawal, const solana::Pubkey& request_account) const;

    // Price 200000 and the bank `invalidate_request`, without tables; packed behind the simulation
    // limit, and refused above 1231 bytes in that form.
    platform::Result<InvalidateRequestTransaction> craft_invalidate_request_transaction(
        const solana::Pubkey& request_account, std::uint64_t valid_till,
        const helpers::solana_helpers::MerkleProofSeed& merkle_proof_seed,
        const onchain::BlsSignature& aggregated_signature) const;

    // The same operations from the texts of an intake request: each text is decoded first, and an
    // address that does not decode fails with the error of invalid_request_account_address or
    // invalid_token_mint_address. The swap transaction reads its mint text from the request.
    platform::Result<ExecuteSwapInstruction> craft_execute_swap_instruction(std::string_view request_account_address,
                                                                            std::string_view token_mint,
                                                                            const onchain::SwapRequest& swap_request,
                                                                            bool has_transfer_fee_extension) const;
    platform::Result<ExecuteWithdrawalInstruction> craft_execute_withdrawal_instruction(
        const onchain::WithdrawalRequest& withdrawal, std::string_view request_account_address) const;
    platform::Result<RequestTransaction> craft_request_swap_transaction(
        const onchain::SwapRequest& swap_request, std::string_view request_account_address,
        bool has_transfer_fee_extension, common::shared_structs::quote::ZorvexQuoteResponse quote_response) const;
    platform::Result<RequestTransaction> craft_request_withdrawal_transaction(
        const onchain::WithdrawalRequest& withdrawal, std::string_view request_account_address) const;
    platform::Result<InvalidateRequestTransaction> craft_invalidate_request_transaction(
        std::string_view request_account_address, std::uint64_t valid_till,
        const helpers::solana_helpers::MerkleProofSeed& merkle_proof_seed,
        const onchain::BlsSignature& aggregated_signature) const;

    // The vault's token-account creation and the bank `sweep`, through simulate_and_repack (price
    // 200000 for the simulation): a custom program error comes back with the simulated transaction.
    platform::Result<RepackResult> craft_sweep_transaction(
        const common::shared_structs::bridge_program_pda::BridgeDepositRequestPda& deposit) const;

    // ---- Jito tip

    // A uniformly chosen tip account; none when the list is empty; an error when the chosen text
    // is not an address.
    platform::Result<std::optional<solana::Pubkey>> get_jito_tip_account() const;

    // A transfer of the current tip floor from the keeper to a tip account, packed alone.
    platform::Result<solana::VersionedTransaction> craft_jito_tip_transaction() const;

    // ---- state

    // The keeper's keypair, or the error of its decoding; the error names no part of it.
    platform::Result<solana::Keypair> keeper_keypair() const;

    // In the order the block engine returned them; fixed after construction.
    const std::vector<std::string>& jito_tip_accounts() const { return jito_tip_accounts_; }
    // The tip floor's current value in lamports.
    std::uint64_t jito_tip_floor() const { return jito_tip_floor_->load(std::memory_order_relaxed); }

private:
    solana::KeeperSigner keeper_;
    SolanaRpcClient rpc_;
    std::shared_ptr<const common::clients::ZorvexQuoteClient> quote_;
    std::vector<std::string> jito_tip_accounts_;
    std::shared_ptr<JitoTipFloor> jito_tip_floor_;

    // Refuses the buffer when one of its transactions would be over the packet, then simulates
    // each buffer instruction for its budget, falling back to the fixed one. `buffer_name` starts
    // the refusal's text.
    platform::Result<std::vector<RepackResult>> craft_buffer_transactions(std::vector<solana::Instruction> instructions,
                                                                          std::string_view buffer_name,
                                                                          std::string_view simulation_warning,
                                                                          std::string_view packing_failure) const;
};

}  // namespace quillon::clients
