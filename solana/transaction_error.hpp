#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace solana {

// A transaction error as the JSON-RPC interface reports it: a bare name ("AccountNotFound") or
// an object naming the variant with its fields ({"InstructionError":[2,{"Custom":6004}]}).
class TransactionError {
public:
    explicit TransactionError(nlohmann::json value) : value_(std::move(value)) {}

    const nlohmann::json& value() const { return value_; }

    // Solana's names for the error and its fields: "AccountNotFound",
    // "InstructionError(2, Custom(6004))", "InsufficientFundsForRent { account_index: 1 }".
    std::string to_string() const;

    // For InstructionError(index, inner): the index of the failing instruction.
    std::optional<std::uint8_t> instruction_index() const;
    // For InstructionError(_, Custom(code)): the program's own error code.
    std::optional<std::uint32_t> custom_program_error_code() const;

    bool operator==(const TransactionError&) const = default;

private:
    nlohmann::json value_;
};

// Real errors nest a few levels; a deeper value renders as a fixed text instead.
inline constexpr std::size_t kMaxRenderedDepth = 64;

// The same rendering for any such JSON value.
std::string render_transaction_error(const nlohmann::json& value);

}  // namespace solana
