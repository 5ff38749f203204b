#pragma once

// What a decoded bundle simulation decides, apart from any I/O: the bundle ran clean (with the
// units each transaction consumed), the aggregator refused the swap for slippage, the bank program
// refused the request with one of its own codes (no later attempt can pass), the bank program
// refused it as carried out already (its unique request account exists: the request is done), the
// runtime refused a transaction for locking too many accounts, or it failed otherwise. The roads
// and the sending client each act on the verdict with their own texts and
// spans.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillon/models/rpc_response.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"

namespace quillon::clients {

// The swap aggregator's on-chain program and its "slippage exceeded" error code.
inline constexpr solana::Pubkey kAggregatorProgramId =
    solana::pubkey_literal("Agg6RvKxTq2mWp9ZbN3cYhLd5Fs8uVjEe4nGkXiMa7C");
inline constexpr std::uint64_t kAggregatorSlippageExceededCode = 6001;
// The bank program's refusal of a request whose unique request account exists already.
inline constexpr std::uint64_t kUniqueRequestAlreadyExistsCode = 6011;

// How a node words the refusal of a transaction over the account-lock limit: the error's name,
// or its display text.
inline constexpr std::string_view kTooManyAccountLocksName = "TooManyAccountLocks";
inline constexpr std::string_view kTooManyAccountLocksText = "Transaction locked too many accounts";

// The instruction a failed simulation names, when its program is found in the bundle.
struct FailingInstruction {
    solana::Pubkey program;
    // The custom program error code, when the failure message names one.
    std::optional<std::uint64_t> code;
};

// A failed simulation's particulars; the text views the simulation it came from.
struct SimulationFailure {
    std::string_view error;  // the failing transaction's error text
    std::optional<FailingInstruction> instruction;
};

struct BundleSimulationVerdict {
    struct Clean {
        std::span<const models::rpc_response::TransactionResult> results;
    };
    struct Slippage {
        SimulationFailure failure;
    };
    struct TerminalBankError {
        std::string text;  // "Halvora bank program error: {name} (code: {code})"
        SimulationFailure failure;
    };
    // UniqueRequestAlreadyExists: an earlier execution of the request landed, by this process or
    // another; the request is done, not failed.
    struct AlreadyCarriedOut {
        std::string text;  // the bank error text, as TerminalBankError would carry it
        SimulationFailure failure;
    };
    // The runtime refused to lock the accounts of one transaction: it holds more than the
    // runtime locks at once. The transaction's own make-up decides it, as its size does.
    struct TooManyAccountLocks {
        SimulationFailure failure;
    };
    struct OtherFailure {
        SimulationFailure failure;
    };
    std::variant<Clean, Slippage, TerminalBankError, AlreadyCarriedOut, TooManyAccountLocks, OtherFailure> value;

    // The failure's particulars; none for a clean run.
    const SimulationFailure* failure() const;
};

// Judges `simulation` of `transactions` (the bundle as simulated, to find the failing
// instruction's program). The verdict views `simulation`, which must outlive it.
BundleSimulationVerdict classify_bundle_simulation(const models::rpc_response::JitoBundleSimulationResponse& simulation,
                                                   std::span<const solana::VersionedTransaction> transactions);

}  // namespace quillon::clients
