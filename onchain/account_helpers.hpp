#pragma once

// Value types and readers shared by the request-account layouts.

#include <array>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace onchain {

struct AlignedU256;

// Unsigned 256-bit integer as four 64-bit limbs, least significant limb first.
struct U256 {
    std::array<std::uint64_t, 4> limbs{};

    static constexpr U256 from_u64(std::uint64_t value) { return U256{{value, 0, 0, 0}}; }
    static U256 from(const AlignedU256& value);

    // 32 bytes, least significant byte first: how the implementation program reads it.
    std::array<std::uint8_t, 32> to_le_bytes() const;
    constexpr std::uint64_t low_u64() const { return limbs[0]; }

    bool operator==(const U256&) const = default;
};

// A 256-bit amount as request accounts store it: 32 bytes, least significant first, at any
// offset (no alignment demanded of the bytes).
struct AlignedU256 {
    std::array<std::uint8_t, 32> bytes{};

    // `at` must hold at least 32 bytes.
    static AlignedU256 read(platform::ByteView at);

    // Bytes 0..8 as a little-endian u64, i.e. the value modulo 2^64. The higher bytes are
    // deliberately ignored: the fill instructions take 64-bit amounts.
    std::uint64_t low_u64() const;

    bool operator==(const AlignedU256&) const = default;
};

// Reads a fixed text area of an account: the whole area is decoded as UTF-8 (its NUL padding
// included) and every NUL character is then removed, wherever it stands. Bytes that are not
// UTF-8 give an error naming the offending position.
platform::Result<std::string> decode_nul_padded_text(platform::ByteView area);

}  // namespace onchain
