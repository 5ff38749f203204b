#pragma once

#include "solana/pubkey.hpp"

namespace onchain {

// The stable side of every swap. The other well-known addresses the Halvora instructions
// name (system, token, associated-token programs, instructions sysvar, wrapped SOL) live in
// solana/programs.hpp.
inline constexpr solana::Pubkey kUsdcMint = solana::pubkey_literal("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");

}  // namespace onchain
