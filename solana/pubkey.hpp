#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace solana {

namespace detail {

// Compile-time base58 decoding, so well-known addresses can be written as constants in the
// form everybody quotes them in. An invalid literal is a compile error (a throw in a constant
// expression), never a run-time failure.
template <std::size_t N>
consteval std::array<std::uint8_t, N> base58_literal(std::string_view text) {
    constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::array<std::uint8_t, N> out{};
    std::size_t leading_ones = 0;
    while (leading_ones < text.size() && text[leading_ones] == '1') ++leading_ones;
    for (char c : text) {
        const auto digit = alphabet.find(c);
        if (digit == std::string_view::npos) throw std::logic_error("not a base58 character");
        unsigned carry = static_cast<unsigned>(digit);
        for (std::size_t i = N; i-- > 0;) {
            carry += 58u * out[i];
            out[i] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        if (carry != 0) throw std::logic_error("base58 literal longer than its type");
    }
    std::size_t leading_zeros = 0;
    while (leading_zeros < N && out[leading_zeros] == 0) ++leading_zeros;
    // Base58 writes one '1' per leading zero byte: any other count means the text holds
    // fewer than N bytes.
    if (leading_zeros != leading_ones) throw std::logic_error("base58 literal of the wrong length");
    return out;
}

inline std::uint64_t big_endian_word(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
}

}  // namespace detail

// A 32-byte Solana address: an Ed25519 public key or a program-derived address.
struct Pubkey {
    std::array<std::uint8_t, 32> bytes{};

    static platform::Result<Pubkey> from_base58(std::string_view text);
    // raw must hold exactly 32 bytes; another size is a programming error (std::invalid_argument).
    static Pubkey from_bytes(platform::ByteView raw);
    std::string to_base58() const;
    platform::ByteView view() const { return bytes; }

    // Byte order, compared as four big-endian words: compiling a message sorts and searches its
    // keys by it, and std::array's own ordering makes a call to memcmp of every comparison.
    std::strong_ordering operator<=>(const Pubkey& other) const {
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t a = detail::big_endian_word(bytes.data() + i);
            const std::uint64_t b = detail::big_endian_word(other.bytes.data() + i);
            if (a != b) return a <=> b;
        }
        return std::strong_ordering::equal;
    }
    bool operator==(const Pubkey&) const = default;
};

// For addresses fixed in the source: `constexpr Pubkey kX = pubkey_literal("Tokenkeg...");`
consteval Pubkey pubkey_literal(std::string_view base58) {
    return Pubkey{detail::base58_literal<32>(base58)};
}

// A 64-byte Ed25519 signature; its base58 text is a transaction's id.
struct Signature {
    std::array<std::uint8_t, 64> bytes{};

    static platform::Result<Signature> from_base58(std::string_view text);
    // raw must hold exactly 64 bytes; another size is a programming error (std::invalid_argument).
    static Signature from_bytes(platform::ByteView raw);
    std::string to_base58() const;
    platform::ByteView view() const { return bytes; }

    auto operator<=>(const Signature&) const = default;
    bool operator==(const Signature&) const = default;
};

// A 32-byte SHA-256 hash as the chain shows it, e.g. a recent blockhash.
struct Hash {
    std::array<std::uint8_t, 32> bytes{};

    static platform::Result<Hash> from_base58(std::string_view text);
    std::string to_base58() const;
    platform::ByteView view() const { return bytes; }

    auto operator<=>(const Hash&) const = default;
    bool operator==(const Hash&) const = default;
};

}  // namespace solana

template <>
struct std::hash<solana::Pubkey> {
    std::size_t operator()(const solana::Pubkey& key) const noexcept {
        // Addresses are hash outputs or curve points: any 8 of their bytes are well spread.
        std::size_t h;
        std::memcpy(&h, key.bytes.data(), sizeof h);
        return h;
    }
};

template <>
struct std::hash<solana::Signature> {
    std::size_t operator()(const solana::Signature& sig) const noexcept {
        std::size_t h;
        std::memcpy(&h, sig.bytes.data(), sizeof h);
        return h;
    }
};
