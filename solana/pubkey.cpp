/*
 * Converts keys, signatures and hashes between base58 text, raw bytes and their fixed-size arrays.
 * Two templates do the work, so the types share the same checks: bad text comes back as an error
 * value, while raw bytes of the wrong size throw.
 */
#include "solana/pubkey.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/codec.hpp"

namespace solana {
namespace {

// Pubkey, Signature and Hash are each one fixed-size byte array with a base58 text form.
template <class T>
platform::Result<T> from_text(std::string_view text) {
    T value;
    // The target array fixes the expected length, 32 or 64 bytes by type.
    if (auto r = platform::base58_decode_into(text, value.bytes); !r) return std::unexpected(r.error());
    return value;
}

template <class T>
T from_raw(platform::ByteView raw, const char* misuse) {
    T value;
    // This must come before the copy, which would otherwise run past the array on longer input.
    if (raw.size() != value.bytes.size()) throw std::invalid_argument(misuse);
    std::copy(raw.begin(), raw.end(), value.bytes.begin());
    return value;
}

}  // namespace

platform::Result<Pubkey> Pubkey::from_base58(std::string_view text) { return from_text<Pubkey>(text); }
Pubkey Pubkey::from_bytes(platform::ByteView raw) { return from_raw<Pubkey>(raw, "Pubkey::from_bytes needs exactly 32 bytes"); }
std::string Pubkey::to_base58() const { return platform::base58_encode(bytes); }

platform::Result<Signature> Signature::from_base58(std::string_view text) { return from_text<Signature>(text); }
Signature Signature::from_bytes(platform::ByteView raw) {
    return from_raw<Signature>(raw, "Signature::from_bytes needs exactly 64 bytes");
}
std::string Signature::to_base58() const { return platform::base58_encode(bytes); }

platform::Result<Hash> Hash::from_base58(std::string_view text) { return from_text<Hash>(text); }
std::string Hash::to_base58() const { return platform::base58_encode(bytes); }

}  // namespace solana
