#pragma once

// The fake network's pure pieces: reading a transaction the way a node does, and describing how
// it executed. No I/O and no state; the network feeds them what its chain holds.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_network.hpp"

namespace fakes::chain {

enum class TextEncoding { base58, base64 };

// The addresses a lookup table holds; none when the chain has no such table.
using TableLookup = std::function<std::optional<std::vector<solana::Pubkey>>(const solana::Pubkey&)>;

enum class BlockhashState { valid, unknown, stale };
using BlockhashCheck = std::function<BlockhashState(const solana::Hash&)>;

// Decodes `encoded`, verifies its signatures over the message bytes as received, resolves its
// table lookups and checks its blockhash; the first problem found becomes its fault.
ReceivedTransaction receive_transaction(std::string encoded, TextEncoding encoding, const TableLookup& tables,
                                        const BlockhashCheck& blockhashes);

// zstd frame of `data`, as nodes send base64+zstd account data.
platform::Bytes zstd_compress(platform::ByteView data);

// The error the chain reports for a fault, as a transaction error value ("BlockhashNotFound").
nlohmann::json fault_error(TransactionFault fault);

// The outcome of executing one sound transaction.
struct Outcome {
    std::uint64_t units = 0;
    std::optional<std::size_t> failed_instruction;  // set with a failure
    std::optional<std::uint32_t> code;     // a custom program error's
    bool budget_exceeded = false;          // the failure: the compute budget ran out
    std::vector<std::string> logs;
    bool lands = true;
    // A failure the runtime reported, as the node renders it, and its text in a bundle
    // simulation; null when the runtime ran it clean or did not run it.
    nlohmann::json runtime_error = nullptr;
    std::string runtime_message;

    bool failed() const { return failed_instruction.has_value() || !runtime_error.is_null(); }
    // {"InstructionError":[i,{"Custom":code}]}, or null without a failure.
    nlohmann::json error() const;
    // The text a bundle simulation gives for the failure.
    std::string failure_message() const;
};

// The compute units the runtime grants `transaction`: its limit instruction's value, else
// 200,000 per instruction of a program that is not built in and 3,000 per built-in one; never
// above 1,400,000.
std::uint64_t unit_limit(const ReceivedTransaction& transaction);

Outcome execute(const ReceivedTransaction& transaction, const Execution& execution, std::uint64_t default_units);

// The bank program's instruction that carries a request out once (its `request`, or the
// `invalidate_request` of a claim) and the unique request account it creates: the account the
// chain keys "done" on, so a later execution of the same request is refused.
struct UniqueRequest {
    std::size_t instruction = 0;
    solana::Pubkey account;
};
std::optional<UniqueRequest> unique_request(const ReceivedTransaction& transaction);

// The bank program's refusal of a request already carried out (UniqueRequestAlreadyExists).
inline constexpr std::uint32_t kUniqueRequestAlreadyExists = 6011;

}  // namespace fakes::chain
