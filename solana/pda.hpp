#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"

namespace solana {

inline constexpr std::size_t kMaxSeeds = 16;       // the bump counts as one of them
inline constexpr std::size_t kMaxSeedLength = 32;  // bytes per seed

// The address SHA-256(seeds || program || "ProgramDerivedAddress"), valid only when it is not
// an Ed25519 point (so no private key can sign for it). Fails on more than 16 seeds, a seed
// longer than 32 bytes, or a digest that is a curve point.
platform::Result<Pubkey> create_program_address(std::span<const platform::ByteView> seeds, const Pubkey& program);

// Tries bumps 255, 254, ... 0 as an extra last seed and returns the first valid address with its
// bump. At most 15 seeds (the bump makes 16).
platform::Result<std::pair<Pubkey, std::uint8_t>> find_program_address(std::span<const platform::ByteView> seeds,
                                                                       const Pubkey& program);

inline platform::Result<std::pair<Pubkey, std::uint8_t>> find_program_address(
    std::initializer_list<platform::ByteView> seeds, const Pubkey& program) {
    return find_program_address(std::span<const platform::ByteView>(seeds.begin(), seeds.size()), program);
}

// For seed layouts fixed in the source (well within the limits): the address alone. A failure
// is either a broken seed layout (a programming error) or no bump among 256 giving an
// off-curve address (chance 2^-256); both throw std::logic_error.
Pubkey derive_program_address(std::span<const platform::ByteView> seeds, const Pubkey& program);

inline Pubkey derive_program_address(std::initializer_list<platform::ByteView> seeds, const Pubkey& program) {
    return derive_program_address(std::span<const platform::ByteView>(seeds.begin(), seeds.size()), program);
}

}  // namespace solana
