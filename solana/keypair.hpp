#pragma once

#include <memory>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// An Ed25519 keypair. The secret lives only inside one shared key object, which wipes it when
// the last copy of the keypair goes away; every intermediate buffer is wiped.
// Error texts never contain any part of the keypair text.
class Keypair {
public:
    // The 64-byte form: 32-byte secret seed followed by the 32-byte public key, in base58.
    // Refused when the public half is not the key of the seed.
    static platform::Result<Keypair> from_base58(std::string_view text);
    // From the 32-byte secret seed alone (test fixtures, tools).
    static platform::Result<Keypair> from_seed(platform::ByteView seed);

    const Pubkey& pubkey() const { return public_key_; }
    platform::Result<Signature> sign(platform::ByteView message) const;

private:
    struct Key;
    Keypair(std::shared_ptr<const Key> key, const Pubkey& public_key) : key_(std::move(key)), public_key_(public_key) {}

    std::shared_ptr<const Key> key_;
    Pubkey public_key_;
};

// Ed25519 verification of `signature` over `message` by `signer`.
bool verify_signature(const Pubkey& signer, platform::ByteView message, const Signature& signature);

}  // namespace solana
