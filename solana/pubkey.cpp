#include "solana/pubkey.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/codec.hpp"

namespace solana {

platform::Result<Pubkey> Pubkey::from_base58(std::string_view text) {
    Pubkey key;
    if (auto r = platform::base58_decode_into(text, key.bytes); !r) return std::unexpected(r.error());
    return key;
}

Pubkey Pubkey::from_bytes(platform::ByteView raw) {
    if (raw.size() != 32) throw std::invalid_argument("Pubkey::from_bytes needs exactly 32 bytes");
    Pubkey key;
    std::copy_n(raw.begin(), key.bytes.size(), key.bytes.begin());
    return key;
}

std::string Pubkey::to_base58() const { return platform::base58_encode(bytes); }

platform::Result<Signature> Signature::from_base58(std::string_view text) {
    Signature sig;
    if (auto r = platform::base58_decode_into(text, sig.bytes); !r) return std::unexpected(r.error());
    return sig;
}

Signature Signature::from_bytes(platform::ByteView raw) {
    if (raw.size() != 64) throw std::invalid_argument("Signature::from_bytes needs exactly 64 bytes");
    Signature sig;
    std::copy_n(raw.begin(), sig.bytes.size(), sig.bytes.begin());
    return sig;
}

std::string Signature::to_base58() const { return platform::base58_encode(bytes); }

platform::Result<Hash> Hash::from_base58(std::string_view text) {
    Hash hash;
    if (auto r = platform::base58_decode_into(text, hash.bytes); !r) return std::unexpected(r.error());
    return hash;
}

std::string Hash::to_base58() const { return platform::base58_encode(bytes); }

}  // namespace solana
