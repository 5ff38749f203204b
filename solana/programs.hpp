#pragma once

#include <cstdint>

#include "solana/instruction.hpp"
#include "solana/pubkey.hpp"

namespace solana {

inline constexpr Pubkey kSystemProgramId = pubkey_literal("11111111111111111111111111111111");
inline constexpr Pubkey kTokenProgramId = pubkey_literal("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
inline constexpr Pubkey kToken2022ProgramId = pubkey_literal("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb");
inline constexpr Pubkey kAssociatedTokenProgramId = pubkey_literal("ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL");
inline constexpr Pubkey kComputeBudgetProgramId = pubkey_literal("ComputeBudget111111111111111111111111111111");
inline constexpr Pubkey kAddressLookupTableProgramId = pubkey_literal("AddressLookupTab1e1111111111111111111111111");
inline constexpr Pubkey kSysvarInstructionsId = pubkey_literal("Sysvar1nstructions1111111111111111111111111");
// The wrapped-SOL mint.
inline constexpr Pubkey kNativeMintId = pubkey_literal("So11111111111111111111111111111111111111112");

// System program Transfer: moves `lamports` from `from` (signer, writable) to `to` (writable).
Instruction system_transfer(const Pubkey& from, const Pubkey& to, std::uint64_t lamports);

// Compute-budget program: the most compute units the transaction may use.
Instruction set_compute_unit_limit(std::uint32_t units);
// Compute-budget program: the priority fee, in micro-lamports per compute unit.
Instruction set_compute_unit_price(std::uint64_t micro_lamports);

}  // namespace solana
