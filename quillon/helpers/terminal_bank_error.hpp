#pragma once

// Telling a bundle simulation failure that will never pass (the bank program refused the request
// with one of its own error codes) from one that may pass on a later attempt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillon/models/rpc_response.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"

namespace quillon::helpers::solana_helpers {

// Top-level instruction position -> the program it calls.
using InstructionProgramMap = std::unordered_map<std::uint8_t, solana::Pubkey>;

// Which program each top-level instruction of a v0 transaction calls. Only static keys are
// resolved: an instruction whose program would come from a lookup table is left out. A legacy
// message gives an empty map and a warning.
InstructionProgramMap extract_instruction_id_to_program_id_map(const solana::VersionedTransaction& transaction);

// The first transaction (those without signatures skipped) whose first signature in base58 is
// exactly `tx_signature`: the transaction a failed simulation summary names.
const solana::VersionedTransaction* find_transaction_by_first_signature(
    std::span<const solana::VersionedTransaction> transactions, std::string_view tx_signature);

// The program of the failing instruction of a failed simulation, looked up in the transaction
// the failure names; none when the summary is no failure, names no instruction or no known
// transaction, or the instruction's program is not a static key.
std::optional<solana::Pubkey> failing_instruction_program(
    const models::rpc_response::JitoBundleSimulationResponse& simulation,
    std::span<const solana::VersionedTransaction> transactions);

// "Halvora bank program error: {name} (code: {code})" when the simulation failed in a bank-program
// instruction with a bank error code (6000..=6022 after narrowing to 32 bits); none otherwise.
std::optional<std::string> check_for_terminal_bank_program_error(
    const models::rpc_response::JitoBundleSimulationResponse& simulation,
    std::span<const solana::VersionedTransaction> transactions);

}  // namespace quillon::helpers::solana_helpers
