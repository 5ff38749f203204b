#pragma once

#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// Transactions at most this long (binary wire form) fit the network's packet.
inline constexpr std::size_t kMaxTransactionWireSize = 1232;

// A message with its signatures, one per required signer in the order of the message's keys.
struct VersionedTransaction {
    std::vector<Signature> signatures;
    VersionedMessage message;

    // Signs `message` with `signer` as its only signer: the message must require exactly one
    // signature and name the signer as its first key (the fee payer).
    static platform::Result<VersionedTransaction> sign(VersionedMessage message, const Keypair& signer);

    // Reads a v0 or legacy transaction from its wire form; the whole input must be consumed.
    static platform::Result<VersionedTransaction> deserialize(platform::ByteView wire);

    // The wire form: compact-u16 signature count, the signatures, the serialized message.
    platform::Bytes serialize() const;
    std::size_t wire_size() const;

    // True when every signature verifies against its signer key.
    bool verify_signatures() const;

    bool operator==(const VersionedTransaction&) const = default;
};

}  // namespace solana
