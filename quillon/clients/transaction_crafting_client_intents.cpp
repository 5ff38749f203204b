// The crafting client's intent operations: the Halvora instructions that end each intent (the
// bank's `request` around an implementation-program fill or withdrawal, `invalidate_request`,
// `sweep`) and the main transaction of each intent kind.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>
#include <set>
#include <string>
#include <utility>

#include "common/clients/zorvex_quote_client.hpp"
#include "common/helpers/halvora_helper.hpp"
#include "onchain/account_helpers.hpp"
#include "onchain/bank_addresses.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "onchain/known_addresses.hpp"
#include "platform/log.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"

namespace quillon::clients {

namespace bank = onchain::halvora_bank;
namespace implementation = onchain::halvora_implementation_1;
namespace solana_helpers = helpers::solana_helpers;
using common::shared_structs::bridge_program_pda::BridgeDepositRequestPda;
using platform::Result;
using solana::AccountMeta;
using solana::Instruction;
using solana::Pubkey;
using solana::VersionedTransaction;

namespace {

platform::Error invalid_address(std::string_view what, const platform::Error& cause,
                                platform::ErrorCode code = platform::ErrorCode::internal) {
    return platform::Error(fmt::format("Invalid {}: {}", what, cause.message), code);
}

// Addresses from outside (intake requests, request accounts, deposit records, settings) are
// refused here, before any instruction names them.
Result<Pubkey> parse_address(std::string_view what, std::string_view text,
                             platform::ErrorCode code = platform::ErrorCode::internal) {
    auto address = Pubkey::from_base58(text);
    if (!address) return std::unexpected(invalid_address(what, address.error(), code));
    return *address;
}

// The intake request's own address text: when it is no address, no delivery of it ever will be.
Result<Pubkey> parse_request_address(std::string_view text) {
    auto address = Pubkey::from_base58(text);
    if (!address) return std::unexpected(invalid_request_account_address(address.error()));
    return *address;
}

// What `core` gives for the key of the intake request's address text, or that text's error.
template <class Core>
auto with_request_account(std::string_view request_account_address, Core core) -> decltype(core(Pubkey{})) {
    auto request_account = parse_request_address(request_account_address);
    if (!request_account) return std::unexpected(request_account.error());
    return core(*request_account);
}

// An address of a sweep's deposit record. The record rides in the intake request, so an address
// that does not decode fails every delivery of it alike.
Result<Pubkey> parse_deposit_address(std::string_view what, std::string_view text) {
    return parse_address(what, text, platform::ErrorCode::invalid_request);
}

// A withdrawal request's token mint: its NUL-padded text area, decoded and parsed.
Result<Pubkey> withdrawal_mint(const onchain::WithdrawalRequest& withdrawal) {
    auto text = withdrawal.external_token_address_as_string();
    if (!text) return platform::fail_invalid_request(text.error().message);
    return parse_address("withdrawal token mint address", *text, platform::ErrorCode::invalid_request);
}

// A withdrawal request's recipient: UTF-8 (its decoding error otherwise), NULs removed, base58.
Result<Pubkey> withdrawal_recipient(const onchain::WithdrawalRequest& withdrawal) {
    auto text = onchain::decode_nul_padded_text(withdrawal.recipient_address);
    if (!text) return platform::fail_invalid_request(text.error().message);
    return parse_address("withdrawal recipient address", *text, platform::ErrorCode::invalid_request);
}

// What both withdrawal operations read before they build anything, in the order they read it.
struct WithdrawalParties {
    solana::Keypair keeper;
    Pubkey request_account;
    Pubkey mint;
    Pubkey token_program;
    Pubkey recipient;
};

Result<WithdrawalParties> withdrawal_parties(const Result<solana::Keypair>& keeper, const SolanaRpcClient& rpc,
                                             const onchain::WithdrawalRequest& withdrawal,
                                             const Pubkey& request_account, bool log_program_failure) {
    if (!keeper) return std::unexpected(keeper.error());
    auto mint = withdrawal_mint(withdrawal);
    if (!mint) return std::unexpected(mint.error());
    auto token_program = rpc.get_solana_token_mint_program(*mint);
    if (!token_program) {
        if (log_program_failure) {
            spdlog::error("Failed to get solana token mint's program id due to: {}", token_program.error().message);
        }
        return platform::fail_due_to("Failed to get withdrawal request's mint token program", token_program.error());
    }
    auto recipient = withdrawal_recipient(withdrawal);
    if (!recipient) return std::unexpected(recipient.error());
    return WithdrawalParties{*keeper, request_account, *mint, *token_program, *recipient};
}

// Request-swap and invalidation transactions: at most 1231 bytes on the wire.
platform::Status check_transaction_size(const VersionedTransaction& transaction) {
    const std::size_t size = transaction.wire_size();
    if (size > kMaxRequestTransactionSize) {
        return platform::fail_too_large(fmt::format("{}, transaction size: {}", kTransactionTooLarge, size));
    }
    return {};
}

// The mint a sweep moves: the deposit's origin mint, unless a metadata pair names this chain's
// mint; the last such pair wins. Parsed as an address of the deposit record, whose field the
// error names.
Result<Pubkey> sweep_mint(const BridgeDepositRequestPda& deposit) {
    std::string_view mint = deposit.origin_chain_mint;
    std::string_view field = "origin_chain_mint";
    for (const auto& [key, value] : deposit.additional_metadata) {
        if (key == kSweepMintMetadataKey) {
            mint = value;
            field = "additional_metadata \"900\"";
        }
    }
    return parse_deposit_address(fmt::format("sweep mint address in {}", field), mint);
}

// The fill's data. The delegate fill, used when the sold token carries a transfer fee, has the
// same arguments under another discriminator.
platform::Bytes fill_data(bool delegate_fill, const onchain::SwapRequest& swap_request, const Pubkey& request_account) {
    const std::uint64_t amount = swap_request.amount.low_u64();
    const std::uint64_t second_amount = swap_request.second_amount.low_u64();
    if (delegate_fill) {
        return implementation::instruction::instruction_data(
            implementation::instruction::InitiateDelegateFill{amount, second_amount, request_account});
    }
    return implementation::instruction::instruction_data(
        implementation::instruction::InitiateFlashFill{amount, second_amount, request_account});
}

}  // namespace

platform::Error invalid_request_account_address(const platform::Error& cause) {
    return invalid_address("request account address", cause, platform::ErrorCode::invalid_request);
}

// The mint text comes from the swap request's own bytes.
platform::Error invalid_token_mint_address(const platform::Error& cause) {
    return invalid_address("token mint address", cause, platform::ErrorCode::invalid_request);
}

// ---- instruction builders

Instruction craft_request_instruction(const Pubkey& keeper, const Pubkey& request_account, std::uint64_t valid_till,
                                      const onchain::Hash32& request_seed, const Instruction& execute_instruction) {
    const Pubkey request_buffer = bank::request_buffer_address(request_seed, keeper);

    Instruction request{
        bank::ID,
        {AccountMeta::writable(keeper, true), AccountMeta::readonly(implementation::ID),
         AccountMeta::readonly(bank::vault_address()),
         AccountMeta::writable(solana_helpers::get_unique_request_pda_account(request_account, valid_till)),
         AccountMeta::readonly(bank::merkle_root_state_address()), AccountMeta::writable(request_buffer),
         AccountMeta::readonly(bank::bank_state_address()), AccountMeta::readonly(solana::kSystemProgramId),
         AccountMeta::readonly(solana::kSysvarInstructionsId)},
        bank::instruction::request_instruction_data()};
    // The executed instruction's data is already in the request buffer; only its accounts ride here.
    request.accounts.insert(request.accounts.end(), execute_instruction.accounts.begin(),
                            execute_instruction.accounts.end());
    return request;
}

std::size_t request_swap_own_account_count(const Pubkey& keeper, const Pubkey& request_account, std::uint64_t valid_till,
                                           const Instruction& fill) {
    const Instruction request = craft_request_instruction(keeper, request_account, valid_till,
                                                          solana_helpers::derive_request_pda_seed(request_account), fill);
    std::set<Pubkey> accounts{keeper, solana::kComputeBudgetProgramId, request.program_id};
    for (const auto& meta : request.accounts) accounts.insert(meta.pubkey);
    return accounts.size();
}

std::uint64_t route_account_budget(std::size_t own_accounts) {
    return own_accounts < kMaxTransactionAccountLocks ? kMaxTransactionAccountLocks - own_accounts : 0;
}

Result<Instruction> craft_execute_sweep_instruction(const Pubkey& keeper, const BridgeDepositRequestPda& deposit,
                                                    const Pubkey& mint, const Pubkey& token_program) {
    auto user = parse_deposit_address("deposit user address in halvora_user", deposit.halvora_user);
    if (!user) return std::unexpected(user.error());
    auto deposit_address = parse_deposit_address("user deposit address in user_deposit_address", deposit.user_deposit_address);
    if (!deposit_address) return std::unexpected(deposit_address.error());

    const Pubkey vault = bank::vault_address();
    // A wrapped-SOL deposit has no user-side token account: the bank program's own address fills that
    // slot. Equal keys have equal base58 texts, so comparing keys compares the mint's text with the
    // wrapped-SOL mint's.
    const Pubkey user_token_account =
        mint == solana::kNativeMintId
            ? bank::ID
            : solana::get_associated_token_address_with_program_id(*deposit_address, mint, token_program);

    return Instruction{
        bank::ID,
        {AccountMeta::writable(keeper, true), AccountMeta::readonly(*user),
         AccountMeta::writable(*deposit_address), AccountMeta::writable(user_token_account),
         AccountMeta::writable(vault),
         AccountMeta::writable(solana::get_associated_token_address_with_program_id(vault, mint, token_program)),
         AccountMeta::readonly(mint), AccountMeta::readonly(token_program),
         AccountMeta::readonly(solana::kAssociatedTokenProgramId), AccountMeta::readonly(solana::kSystemProgramId),
         AccountMeta::readonly(solana::kSysvarInstructionsId),
         AccountMeta::readonly(bank::event_authority_address()), AccountMeta::readonly(bank::ID)},
        bank::instruction::sweep_instruction_data(deposit.user_deposit_addresses_idx)};
}

Result<ExecuteSwapInstruction> TransactionCraftingClient::craft_execute_swap_instruction(
    std::string_view request_account_address, std::string_view token_mint, const onchain::SwapRequest& swap_request,
    bool has_transfer_fee_extension) const {
    auto request_account = parse_request_address(request_account_address);
    if (!request_account) return std::unexpected(request_account.error());
    auto token = Pubkey::from_base58(token_mint);
    if (!token) return std::unexpected(invalid_token_mint_address(token.error()));
    return craft_execute_swap_instruction(*request_account, *token, swap_request, has_transfer_fee_extension);
}

Result<ExecuteSwapInstruction> TransactionCraftingClient::craft_execute_swap_instruction(
    const Pubkey& request_account, const Pubkey& token, const onchain::SwapRequest& swap_request,
    bool has_transfer_fee_extension) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());

    // Direction 0 sells the token for USDC; any other value buys the token with USDC.
    const bool sells_token = swap_request.direction == 0;
    const Pubkey input_mint = sells_token ? token : onchain::kUsdcMint;
    const Pubkey output_mint = sells_token ? onchain::kUsdcMint : token;

    // Two independent reads: the output mint's is made here while the input mint's runs beside it.
    auto input_read =
        std::async(std::launch::async, platform::with_log_context([this, &input_mint] {
                       return rpc_.get_solana_token_mint_program(input_mint);
                   }));
    const auto output_program = rpc_.get_solana_token_mint_program(output_mint);
    const auto input_program = input_read.get();
    if (!input_program && !output_program) {
        return platform::fail(fmt::format("Failed to get input program mint and output program mint due to: {} --- {}",
                                          input_program.error().message, output_program.error().message),
                              input_program.error().code);
    }
    if (!input_program) return platform::fail_due_to("Failed to get input program mint", input_program.error());
    if (!output_program)
        return platform::fail_due_to("Failed to get output program mint", output_program.error());

    const Pubkey vault = bank::vault_address();
    const Pubkey vault_input = solana::get_associated_token_address_with_program_id(vault, input_mint, *input_program);
    const Pubkey vault_output =
        solana::get_associated_token_address_with_program_id(vault, output_mint, *output_program);
    const Pubkey keeper_input =
        solana::get_associated_token_address_with_program_id(keeper->pubkey(), input_mint, *input_program);

    // A token with a transfer fee is sold from the vault by delegation, never through the keeper's
    // own token account.
    const bool delegate_fill = has_transfer_fee_extension && sells_token;
    std::vector<AccountMeta> accounts{AccountMeta::writable(keeper->pubkey(), true), AccountMeta::writable(vault),
                                      AccountMeta::writable(vault_input), AccountMeta::readonly(input_mint),
                                      AccountMeta::readonly(*input_program)};
    if (!delegate_fill) accounts.push_back(AccountMeta::writable(keeper_input));
    accounts.insert(
        accounts.end(),
        {AccountMeta::writable(vault_output), AccountMeta::readonly(output_mint),
         AccountMeta::readonly(*output_program), AccountMeta::readonly(solana::kAssociatedTokenProgramId),
         AccountMeta::readonly(solana::kSystemProgramId), AccountMeta::readonly(solana::kSysvarInstructionsId),
         AccountMeta::readonly(implementation::event_authority_address()),
         AccountMeta::readonly(implementation::ID)});

    return ExecuteSwapInstruction{Instruction{implementation::ID, std::move(accounts), {}},
                                  fill_data(delegate_fill, swap_request, request_account), vault_output};
}

Result<ExecuteWithdrawalInstruction> TransactionCraftingClient::craft_execute_withdrawal_instruction(
    const onchain::WithdrawalRequest& withdrawal, std::string_view request_account_address) const {
    return with_request_account(request_account_address, [&](const Pubkey& request_account) {
        return craft_execute_withdrawal_instruction(withdrawal, request_account);
    });
}

Result<ExecuteWithdrawalInstruction> TransactionCraftingClient::craft_execute_withdrawal_instruction(
    const onchain::WithdrawalRequest& withdrawal, const Pubkey& request_account_key) const {
    auto parties = withdrawal_parties(keeper_keypair(), rpc_, withdrawal, request_account_key, true);
    if (!parties) return std::unexpected(parties.error());
    const auto& [keeper, request_account, mint, token_program, recipient] = *parties;

    const Pubkey vault = bank::vault_address();
    // Wrapped SOL is paid out through the program's temporary vault and its token account; for other
    // mints the program's own address fills both slots.
    Pubkey temporary_account = implementation::ID;
    Pubkey temporary_token_account = implementation::ID;
    if (mint == solana::kNativeMintId) {
        temporary_account = implementation::temp_vault_address();
        temporary_token_account =
            solana::get_associated_token_address_with_program_id(temporary_account, mint, token_program);
    }

    Instruction withdraw{
        implementation::ID,
        {AccountMeta::writable(keeper.pubkey(), true), AccountMeta::writable(vault), AccountMeta::writable(recipient),
         AccountMeta::writable(solana::get_associated_token_address_with_program_id(recipient, mint, token_program)),
         AccountMeta::writable(temporary_account), AccountMeta::writable(temporary_token_account),
         AccountMeta::writable(solana::get_associated_token_address_with_program_id(vault, mint, token_program)),
         AccountMeta::readonly(mint), AccountMeta::readonly(token_program),
         AccountMeta::readonly(solana::kAssociatedTokenProgramId), AccountMeta::readonly(solana::kSystemProgramId),
         AccountMeta::readonly(implementation::event_authority_address()),
         AccountMeta::readonly(implementation::ID)},
        {}};
    platform::Bytes data = implementation::instruction::instruction_data(
        implementation::instruction::Withdraw{onchain::U256::from(withdrawal.amount), request_account});
    return ExecuteWithdrawalInstruction{std::move(withdraw), std::move(data)};
}

// ---- request transactions

Result<RequestTransaction> TransactionCraftingClient::craft_request_swap_transaction(
    const onchain::SwapRequest& swap_request, std::string_view request_account_address, bool has_transfer_fee_extension,
    common::shared_structs::quote::ZorvexQuoteResponse quote_response) const {
    constexpr std::string_view fill_failure = "Failed to craft implementation contract's execute swap instruction";
    auto request_account = parse_request_address(request_account_address);
    if (!request_account) return std::unexpected(request_account.error());
    auto token_mint = common::helpers::bytes_to_string_without_padding(swap_request.token_mint);
    if (!token_mint) return std::unexpected(token_mint.error());
    auto token = Pubkey::from_base58(*token_mint);
    if (!token) return platform::fail_due_to(fill_failure, invalid_token_mint_address(token.error()));
    return craft_request_swap_transaction(swap_request, *request_account, *token, has_transfer_fee_extension,
                                          std::move(quote_response));
}

Result<RequestTransaction> TransactionCraftingClient::craft_request_swap_transaction(
    const onchain::SwapRequest& swap_request, const Pubkey& request_account, const Pubkey& token_mint,
    bool has_transfer_fee_extension, common::shared_structs::quote::ZorvexQuoteResponse quote_response) const {
    auto fill = craft_execute_swap_instruction(request_account, token_mint, swap_request, has_transfer_fee_extension);
    if (!fill) {
        return platform::fail_due_to("Failed to craft implementation contract's execute swap instruction", fill.error());
    }
    // The fill has read the keeper already: it decodes.
    auto request = craft_request_instruction(keeper_keypair()->pubkey(), request_account,
                                             swap_request.valid_till_u64(),
                                             solana_helpers::derive_request_pda_seed(request_account), fill->instruction);

    if (!quote_) return platform::fail_internal("Getting swap from zorvex client failed due to: no aggregator client");
    auto swap = quote_->get_solana_swap_instructions(quote_response, swap_request, has_transfer_fee_extension,
                                                    fill->destination_token_account);
    if (!swap) return platform::fail_due_to("Getting swap from zorvex client failed", swap.error());

    auto table_addresses = rpc_.configured_lookup_tables().addresses;
    if (!table_addresses) return std::unexpected(table_addresses.error());
    table_addresses->insert(table_addresses->end(), swap->address_lookup_table_addresses.begin(),
                            swap->address_lookup_table_addresses.end());
    auto lookup_tables = rpc_.get_address_lookup_table_accounts(std::move(*table_addresses));
    if (!lookup_tables) return std::unexpected(lookup_tables.error());

    // The delegate fill swaps on the vault's own accounts, which already exist: the aggregator's
    // setup would create the keeper's.
    std::vector<Instruction> instructions;
    if (!(has_transfer_fee_extension && swap_request.direction == 0)) {
        instructions = std::move(swap->setup_instructions);
    }
    instructions.push_back(std::move(request));
    instructions.push_back(std::move(swap->swap_instruction));

    // Simulated under the largest limit, so that the simulation measures what the swap takes
    // instead of failing at the runtime's default limit. The bundle that lands carries it packed
    // again with the measured limit in the same place: the compute-budget program's key (static,
    // as an invoked program cannot come from a table) and the instruction weigh the same in both,
    // so the size checked here is the landed one, and a route that fits only without the limit
    // takes the too-large path (a quote over fewer accounts) instead of failing at landing.
    auto transaction = pack_transaction_with_compute_budget(instructions, kMainSimulationUnitLimit, *lookup_tables);
    if (!transaction)
        return platform::fail_due_to("Failed to pack request swap transaction", transaction.error());
    if (auto fits = check_transaction_size(*transaction); !fits) return std::unexpected(fits.error());
    return RequestTransaction{std::move(*transaction), std::move(instructions), std::move(*lookup_tables),
                              std::move(fill->data)};
}

Result<RequestTransaction> TransactionCraftingClient::craft_request_withdrawal_transaction(
    const onchain::WithdrawalRequest& withdrawal, std::string_view request_account_address) const {
    return with_request_account(request_account_address, [&](const Pubkey& request_account) {
        return craft_request_withdrawal_transaction(withdrawal, request_account);
    });
}

Result<RequestTransaction> TransactionCraftingClient::craft_request_withdrawal_transaction(
    const onchain::WithdrawalRequest& withdrawal, const Pubkey& request_account_key) const {
    // The execute instruction reads the same again (the mint-program cache answers) and logs its own
    // failed lookup; this first lookup does not log.
    auto parties = withdrawal_parties(keeper_keypair(), rpc_, withdrawal, request_account_key, false);
    if (!parties) return std::unexpected(parties.error());
    const auto& [keeper, request_account, mint, token_program, recipient] = *parties;

    std::vector<Instruction> instructions{
        solana::create_associated_token_account_idempotent(keeper.pubkey(), bank::vault_address(), mint, token_program),
        solana::create_associated_token_account_idempotent(keeper.pubkey(), recipient, mint, token_program)};

    auto withdraw = craft_execute_withdrawal_instruction(withdrawal, request_account);
    if (!withdraw) {
        return platform::fail_due_to("Failed to craft implementation contract's execute withdrawal instruction",
                                     withdraw.error());
    }
    instructions.push_back(craft_request_instruction(keeper.pubkey(), request_account, withdrawal.valid_till_u64(),
                                                     solana_helpers::derive_request_pda_seed(request_account),
                                                     withdraw->instruction));

    auto table_addresses = rpc_.configured_lookup_tables().addresses;
    if (!table_addresses) return std::unexpected(table_addresses.error());
    auto lookup_tables = rpc_.get_address_lookup_table_accounts(std::move(*table_addresses));
    if (!lookup_tables) return std::unexpected(lookup_tables.error());

    // Simulated under the largest limit, as the swap is.
    auto transaction = pack_transaction_with_compute_budget(instructions, kMainSimulationUnitLimit, *lookup_tables);
    if (!transaction) {
        return platform::fail_due_to("Failed to pack request withdrawal instructions with compute unit limit", transaction.error());
    }
    return RequestTransaction{std::move(*transaction), std::move(instructions), std::move(*lookup_tables),
                              std::move(withdraw->data)};
}

Result<InvalidateRequestTransaction> TransactionCraftingClient::craft_invalidate_request_transaction(
    std::string_view request_account_address, std::uint64_t valid_till,
    const solana_helpers::MerkleProofSeed& merkle_proof_seed, const onchain::BlsSignature& aggregated_signature) const {
    return with_request_account(request_account_address, [&](const Pubkey& request_account) {
        return craft_invalidate_request_transaction(request_account, valid_till, merkle_proof_seed,
                                                    aggregated_signature);
    });
}

Result<InvalidateRequestTransaction> TransactionCraftingClient::craft_invalidate_request_transaction(
    const Pubkey& request_account, std::uint64_t valid_till, const solana_helpers::MerkleProofSeed& merkle_proof_seed,
    const onchain::BlsSignature& aggregated_signature) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());

    bank::instruction::InvalidateRequest record;
    record.request_account = request_account;
    record.valid_till = valid_till;
    record.aggregated_signature = aggregated_signature;
    auto data = bank::instruction::instruction_data(record);
    if (!data) return std::unexpected(data.error());

    // The proof is not in the data: the program reads it from the invalidation's merkle-proof buffer.
    const Pubkey proof_buffer = solana_helpers::derive_merkle_proof_buffer_pda(
        solana_helpers::derive_merkle_proof_pda_seed(merkle_proof_seed), keeper->pubkey());
    Instruction invalidate{
        bank::ID,
        {AccountMeta::writable(keeper->pubkey(), true),
         AccountMeta::writable(solana_helpers::get_unique_request_pda_account(request_account, valid_till)),
         AccountMeta::readonly(bank::merkle_root_state_address()), AccountMeta::writable(proof_buffer),
         AccountMeta::readonly(bank::bank_state_address()), AccountMeta::readonly(solana::kSystemProgramId)},
        std::move(*data)};
    std::vector<Instruction> instructions{solana::set_compute_unit_price(kInvalidationUnitPrice),
                                          std::move(invalidate)};

    // Simulated under the largest limit, as the swap is; it lands in the same form with the
    // measured limit, so the size checked is the landed one.
    auto transaction = pack_transaction_with_compute_budget(instructions, kMainSimulationUnitLimit, {});
    if (!transaction)
        return platform::fail_due_to("Failed to pack request swap transaction", transaction.error());
    if (auto fits = check_transaction_size(*transaction); !fits) return std::unexpected(fits.error());
    return InvalidateRequestTransaction{std::move(*transaction), std::move(instructions)};
}

Result<RepackResult> TransactionCraftingClient::craft_sweep_transaction(const BridgeDepositRequestPda& deposit) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    auto mint = sweep_mint(deposit);
    if (!mint) return std::unexpected(mint.error());
    auto token_program = rpc_.get_solana_token_mint_program(*mint);
    if (!token_program) {
        spdlog::error("Failed to get solana token mint's program id: {}", token_program.error().message);
        return platform::fail(
            fmt::format("Failed to get solana token mint's program id: {}", token_program.error().message),
            token_program.error().code);
    }

    auto sweep = craft_execute_sweep_instruction(keeper->pubkey(), deposit, *mint, *token_program);
    if (!sweep) return std::unexpected(sweep.error());
    std::vector<Instruction> instructions{
        solana::create_associated_token_account_idempotent(keeper->pubkey(), bank::vault_address(), *mint, *token_program),
        std::move(*sweep)};
    return simulate_and_repack({solana::set_compute_unit_price(kSweepUnitPrice)}, std::move(instructions), {});
}

}  // namespace quillon::clients
