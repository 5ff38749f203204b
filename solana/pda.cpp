/*
 * Derives program addresses by hashing seeds, the program key and a fixed marker, and accepts only
 * results that are off the Ed25519 curve. Seed limits are checked before any hashing. The search
 * adds a one-byte bump and retries until an address qualifies, and the throwing variant wraps that
 * search.
 */
#include "solana/pda.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "platform/codec.hpp"
#include "solana/curve.hpp"

namespace solana {
namespace {

constexpr std::string_view kPdaMarker = "ProgramDerivedAddress";

platform::Status check_seeds(std::span<const platform::ByteView> seeds, std::size_t max_seeds) {
    if (seeds.size() > max_seeds) {
        return platform::fail_internal("Failed to derive program address due to: " + std::to_string(seeds.size()) +
                              " seeds, at most " + std::to_string(max_seeds) + " allowed");
    }
    for (const auto& seed : seeds) {
        if (seed.size() > kMaxSeedLength) {
            return platform::fail_internal("Failed to derive program address due to: a seed of " +
                                  std::to_string(seed.size()) + " bytes, at most 32 allowed");
        }
    }
    return {};
}

// The parts are hashed without separators, so seeds "ab", "c" and "a", "bc" give the same address.
// `extra` comes after the seeds, as a last seed would; empty, it adds nothing.
Pubkey hash_address(std::span<const platform::ByteView> seeds, platform::ByteView extra, const Pubkey& program) {
    platform::Sha256 sha;
    for (const auto& seed : seeds) sha.update(seed);
    sha.update(extra);
    sha.update(program.view());
    sha.update(kPdaMarker);
    return Pubkey{sha.finish()};
}

}  // namespace

platform::Result<Pubkey> create_program_address(std::span<const platform::ByteView> seeds, const Pubkey& program) {
    if (auto r = check_seeds(seeds, kMaxSeeds); !r) return std::unexpected(r.error());
    Pubkey address = hash_address(seeds, {}, program);
    if (is_on_curve(address.bytes)) return platform::fail_internal("Invalid seeds, address must fall off the curve");
    return address;
}

platform::Result<std::pair<Pubkey, std::uint8_t>> find_program_address(std::span<const platform::ByteView> seeds,
                                                                       const Pubkey& program) {
    // One seed fewer than the limit leaves room for the bump, so the seeds plus the bump also pass
    // create_program_address.
    if (auto r = check_seeds(seeds, kMaxSeeds - 1); !r) return std::unexpected(r.error());
    // The counter is an int because an unsigned byte would never drop below 0 and end the loop.
    for (int bump = 255; bump >= 0; --bump) {
        const std::array<std::uint8_t, 1> bump_seed{static_cast<std::uint8_t>(bump)};
        Pubkey address = hash_address(seeds, bump_seed, program);
        if (!is_on_curve(address.bytes)) return std::pair{address, bump_seed[0]};
    }
    return platform::fail_internal("Unable to find a viable program address bump seed");
}

Pubkey derive_program_address(std::span<const platform::ByteView> seeds, const Pubkey& program) {
    auto found = find_program_address(seeds, program);
    if (!found) throw std::logic_error(found.error().message);
    return found->first;
}

}  // namespace solana
