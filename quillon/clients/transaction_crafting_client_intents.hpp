#pragma once

// What the crafting client's intent operations return: the implementation-program instructions a
// bank `request` executes, and the main transaction of each intent kind. The operations
// themselves are members of TransactionCraftingClient.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/shared_structs/bridge_program_pda.hpp"
#include "common/shared_structs/quote.hpp"
#include "onchain/request_accounts.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "quillon/chain.hpp"
#include "solana/instruction.hpp"
#include "solana/message.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"

namespace quillon::clients {

// Largest wire size of a request-swap or invalidation transaction. One byte below the network's
// packet limit: a transaction of 1232 bytes is refused as well.
inline constexpr std::size_t kMaxRequestTransactionSize = 1231;

// Start of the error text of a transaction above that size; the swap attempt loop looks for it
// to ask the aggregator for a route with fewer accounts.
inline constexpr std::string_view kTransactionTooLarge = "VersionedTransaction too large";

// Compute-unit price of the invalidation and of the sweep's simulation.
inline constexpr std::uint64_t kInvalidationUnitPrice = 200000;
inline constexpr std::uint64_t kSweepUnitPrice = 200000;

// Key of the deposit record's metadata pair that names this chain's mint.
inline constexpr std::string_view kSweepMintMetadataKey = kChainIdText;

// The errors of an intake request's address texts that are no addresses, from their decoding
// error: "Invalid request account address: {cause}" and "Invalid token mint address: {cause}".
// The request's own bytes decide them, so no delivery of the request ever passes.
platform::Error invalid_request_account_address(const platform::Error& cause);
platform::Error invalid_token_mint_address(const platform::Error& cause);

// A fill instruction of the implementation program, without its data: the accounts ride behind the
// bank `request` instruction and the data is stored in the request buffer.
struct ExecuteSwapInstruction {
    solana::Instruction instruction;
    platform::Bytes data;
    // The vault's token account for the output mint: where the swap's proceeds go.
    solana::Pubkey destination_token_account;
};

// The implementation program's `withdraw` instruction without its data, and that data.
struct ExecuteWithdrawalInstruction {
    solana::Instruction instruction;
    platform::Bytes data;
};

// A request-swap or withdrawal transaction with what the caller needs to pack it again with a
// compute-unit limit after the bundle simulation, and the implementation instruction's data
// (the request data of the request buffer).
struct RequestTransaction {
    solana::VersionedTransaction transaction;
    std::vector<solana::Instruction> instructions;
    std::vector<solana::AddressLookupTableAccount> lookup_tables;
    platform::Bytes request_data;
};

// The invalidation transaction and its instructions (price, then `invalidate_request`).
struct InvalidateRequestTransaction {
    solana::VersionedTransaction transaction;
    std::vector<solana::Instruction> instructions;
};

}  // namespace quillon::clients
