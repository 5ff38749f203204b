/*
 * Sorts a decoded bundle simulation into one verdict by testing the possible outcomes in a fixed
 * order, the first match winning. A clean run and an account-lock refusal are settled from the
 * summary alone; the later cases need the failing instruction's program and code, looked up in the
 * simulated transactions. Callers can then reach the failure details without knowing which verdict
 * they hold.
 */
#include "quillon/clients/bundle_simulation_verdict.hpp"

#include <type_traits>
#include <utility>

#include "quillon/helpers/terminal_bank_error.hpp"

namespace quillon::clients {

namespace solana_helpers = helpers::solana_helpers;

const SimulationFailure* BundleSimulationVerdict::failure() const {
    return std::visit(
        [](const auto& verdict) -> const SimulationFailure* {
            // Clean has no failure member, so the choice must be made at compile time; a plain if
            // would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(verdict)>, Clean>) {
                return nullptr;
            } else {
                // The pointer leads into this verdict and is good only while the verdict lives and
                // keeps its value.
                return &verdict.failure;
            }
        },
        value);
}

BundleSimulationVerdict classify_bundle_simulation(const models::rpc_response::JitoBundleSimulationResponse& simulation,
                                                   std::span<const solana::VersionedTransaction> transactions) {
    const auto* failed = simulation.summary.failed();
    if (failed == nullptr) return {BundleSimulationVerdict::Clean{simulation.transaction_results}};

    SimulationFailure failure{failed->failed.error.transaction_failure.second, std::nullopt};
    if (failure.error == kTooManyAccountLocksName || failure.error == kTooManyAccountLocksText) {
        return {BundleSimulationVerdict::TooManyAccountLocks{failure}};
    }
    const auto parsed = simulation.get_ix_idx_and_error_code_from_error_message();
    // The program is looked up in the transaction the failure names.
    const auto program = solana_helpers::failing_instruction_program(simulation, transactions);
    // Without both halves the instruction stays empty, and the verdict can be neither Slippage nor
    // AlreadyCarriedOut.
    if (parsed && program) failure.instruction = FailingInstruction{*program, parsed->second};

    const auto& instruction = failure.instruction;
    // Custom error codes are numbered by each program for itself, so 6001 from any other program
    // is not slippage.
    if (instruction && instruction->program == kAggregatorProgramId &&
        instruction->code == kAggregatorSlippageExceededCode) {
        return {BundleSimulationVerdict::Slippage{failure}};
    }
    if (auto text = solana_helpers::check_for_terminal_bank_program_error(simulation, transactions)) {
        // Only the bank program's request and invalidation create the unique request account, so
        // only they are refused with this code: the request's own transaction.
        if (instruction && instruction->code == kUniqueRequestAlreadyExistsCode) {
            return {BundleSimulationVerdict::AlreadyCarriedOut{std::move(*text), failure}};
        }
        return {BundleSimulationVerdict::TerminalBankError{std::move(*text), failure}};
    }
    return {BundleSimulationVerdict::OtherFailure{failure}};
}

}  // namespace quillon::clients
