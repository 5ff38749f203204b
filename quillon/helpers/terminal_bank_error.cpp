/*
 * Decides whether a failed bundle simulation was refused by the bank program itself. The failure
 * message gives an instruction position and perhaps a custom code; the transaction is found by its
 * first signature, and the position is turned into a program through that transaction's static
 * keys. A text comes out only when the code is a known bank error and the program is the bank; a
 * step that finds nothing ends in an empty optional.
 */
#include "quillon/helpers/terminal_bank_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "onchain/halvora_bank.hpp"
#include "quillon/models/solana_program_error_code.hpp"

namespace quillon::helpers::solana_helpers {

namespace error_code = models::solana_program_error_code;

InstructionProgramMap extract_instruction_id_to_program_id_map(const solana::VersionedTransaction& transaction) {
    InstructionProgramMap map;
    const auto& message = transaction.message;
    if (message.version == solana::MessageVersion::Legacy) {
        spdlog::warn("Legacy message is not supported");
        return map;
    }
    const auto& keys = message.account_keys;
    // Failure messages name instructions by an 8-bit index; a position past 255 could only be
    // mis-keyed by wrapping, so it is left out.
    for (std::size_t i = 0; i < message.instructions.size() && i <= 0xff; ++i) {
        const auto program_index = message.instructions[i].program_id_index;
        // With five static keys, a program index of 5 or more points past them and gets no entry.
        // The other instructions keep their true positions, as the key is i and not a running
        // count.
        if (program_index < keys.size()) map.emplace(static_cast<std::uint8_t>(i), keys[program_index]);
    }
    return map;
}

// The result points into the caller's span and is valid only as long as those transactions are.
const solana::VersionedTransaction* find_transaction_by_first_signature(
    std::span<const solana::VersionedTransaction> transactions, std::string_view tx_signature) {
    for (const auto& transaction : transactions) {
        // front() on an empty list is undefined, so this test must come first.
        if (transaction.signatures.empty()) continue;
        if (transaction.signatures.front().to_base58() == tx_signature) return &transaction;
    }
    return nullptr;
}

namespace {

std::optional<solana::Pubkey> program_at(const solana::VersionedTransaction& transaction, std::uint8_t index) {
    const auto map = extract_instruction_id_to_program_id_map(transaction);
    const auto found = map.find(index);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::optional<solana::Pubkey> failing_instruction_program(
    const models::rpc_response::JitoBundleSimulationResponse& simulation,
    std::span<const solana::VersionedTransaction> transactions) {
    const auto* failed = simulation.summary.failed();
    if (failed == nullptr) return std::nullopt;
    const auto parsed = simulation.get_ix_idx_and_error_code_from_error_message();
    if (!parsed) return std::nullopt;
    const auto* transaction = find_transaction_by_first_signature(transactions, failed->failed.tx_signature);
    if (transaction == nullptr) return std::nullopt;
    return program_at(*transaction, parsed->first);
}

std::optional<std::string> check_for_terminal_bank_program_error(
    const models::rpc_response::JitoBundleSimulationResponse& simulation,
    std::span<const solana::VersionedTransaction> transactions) {
    if (simulation.summary.failed() == nullptr) return std::nullopt;
    const auto parsed = simulation.get_ix_idx_and_error_code_from_error_message();
    // Two different gaps: the message may name no usable instruction, or name one without a
    // readable custom code.
    if (!parsed || !parsed->second) return std::nullopt;
    const std::uint64_t code = *parsed->second;
    // Only the low 32 bits are looked up, while the text below prints the full value: 4294973297
    // is matched as 6001 but printed as 4294973297.
    const auto bank_error = error_code::from_u32(static_cast<std::uint32_t>(code));
    if (!bank_error) return std::nullopt;
    const auto program = failing_instruction_program(simulation, transactions);
    // Custom error numbers are not unique across programs, so the same code from another program
    // must not count as the bank's refusal.
    if (!program || *program != onchain::halvora_bank::ID) return std::nullopt;
    return fmt::format("Halvora bank program error: {} (code: {})", error_code::as_str(*bank_error), code);
}

}  // namespace quillon::helpers::solana_helpers
