#pragma once

// Interface of the Halvora implementation program: its address, the seeds of its
// program-derived addresses and the argument records of the fill and withdraw instructions.
// The service never sends these instructions alone: their accounts follow the bank's
// `request` instruction and their data is stored in the request buffer.

#include <cstdint>
#include <string_view>

#include "onchain/account_helpers.hpp"
#include "onchain/encoding.hpp"
#include "platform/bytes.hpp"
#include "solana/pubkey.hpp"

namespace onchain::halvora_implementation_1 {

inline constexpr solana::Pubkey ID = solana::pubkey_literal("Mp1eXrT8vWq3HsGdKcNbZy6AfUjP4oQx9Ee2RtYuBn5");

inline constexpr std::string_view kEventAuthoritySeed = "__event_authority";
inline constexpr std::string_view kTempVaultSeed = "temp_vault";

namespace instruction {

// Fill of a swap request from the vault. The amounts are the low 64 bits of the swap
// request's amounts at offsets 320 and 552.
struct InitiateFlashFill {
    static constexpr std::string_view kInstructionName = "initiate_flash_fill";

    std::uint64_t amount = 0;
    std::uint64_t second_amount = 0;
    solana::Pubkey request_account;
};

// The fill used for a sold token that carries a transfer fee; same fields as the flash fill.
struct InitiateDelegateFill {
    static constexpr std::string_view kInstructionName = "initiate_delegate_fill";

    std::uint64_t amount = 0;
    std::uint64_t second_amount = 0;
    solana::Pubkey request_account;
};

// Payout of a withdrawal request: the full 256-bit amount.
struct Withdraw {
    static constexpr std::string_view kInstructionName = "withdraw";

    U256 amount;
    solana::Pubkey request_account;
};

// These records hold no lists, so their encoding cannot fail.
void serialize(const InitiateFlashFill& record, platform::Bytes& buffer);
void serialize(const InitiateDelegateFill& record, platform::Bytes& buffer);
void serialize(const Withdraw& record, platform::Bytes& buffer);

// Complete instruction data: the record's discriminator followed by the record.
template <class Record>
platform::Bytes instruction_data(const Record& record) {
    platform::Bytes data = start_instruction_data(Record::kInstructionName);
    serialize(record, data);
    return data;
}

}  // namespace instruction
}  // namespace onchain::halvora_implementation_1
