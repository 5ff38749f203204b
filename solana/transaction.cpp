/*
 * Signs, writes, reads and checks transactions. Signatures cover the serialized message alone, so
 * sign and verify_signatures both serialize it afresh and must get the same bytes. Signature i
 * belongs to account key i throughout, and WireReader splits the signatures from the message when
 * reading.
 */
#include "solana/transaction.hpp"

#include "solana/wire.hpp"

namespace solana {

platform::Result<VersionedTransaction> VersionedTransaction::sign(VersionedMessage message, const Keypair& signer) {
    constexpr std::string_view kWhat = "Failed to sign transaction";
    if (message.header.num_required_signatures != 1) {
        return platform::fail_due_to(kWhat, "the message requires " +
                                                std::to_string(message.header.num_required_signatures) +
                                                " signatures, only one signer is given", platform::ErrorCode::internal);
    }
    // The empty check must come first, as front() on an empty vector is undefined.
    if (message.account_keys.empty() || message.account_keys.front() != signer.pubkey()) {
        return platform::fail_due_to(kWhat, "keypair-pubkey mismatch", platform::ErrorCode::internal);
    }
    // Serialized before the message is moved into the result.
    const platform::Bytes bytes = message.serialize();
    auto signature = signer.sign(bytes);
    if (!signature) return platform::fail_due_to(kWhat, signature.error());
    return VersionedTransaction{{*signature}, std::move(message)};
}

std::size_t VersionedTransaction::wire_size() const {
    // Has to agree with what serialize writes, which reserves this many bytes: one signature gives
    // 1 + 64 plus the message.
    return compact_u16_size(signatures.size()) + signatures.size() * 64 + message.serialized_size();
}

platform::Bytes VersionedTransaction::serialize() const {
    platform::Bytes out;
    out.reserve(wire_size());
    append_compact_u16(out, static_cast<std::uint16_t>(signatures.size()));
    for (const auto& signature : signatures) out.insert(out.end(), signature.bytes.begin(), signature.bytes.end());
    message.serialize_into(out);
    return out;
}

platform::Result<VersionedTransaction> VersionedTransaction::deserialize(platform::ByteView wire) {
    constexpr std::string_view kWhat = "Failed to read transaction";
    WireReader in(wire);
    auto count = in.compact_u16("signature count");
    if (!count) return platform::fail_due_to(kWhat, count.error());
    VersionedTransaction tx;
    tx.signatures.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto bytes = in.take(64, "signature");
        if (!bytes) return platform::fail_due_to(kWhat, bytes.error());
        tx.signatures.push_back(Signature::from_bytes(*bytes));
    }
    // Whatever follows the signatures is handed over whole, so the message decoder decides about
    // trailing bytes.
    auto message = deserialize_message(in.rest());
    if (!message) return platform::fail_due_to(kWhat, message.error());
    tx.message = std::move(*message);
    return tx;
}

bool VersionedTransaction::verify_signatures() const {
    // The second comparison keeps account_keys[i] below within range, since the header's count is
    // independent of the number of keys.
    if (signatures.size() != message.header.num_required_signatures || signatures.size() > message.account_keys.size()) {
        return false;
    }
    const platform::Bytes bytes = message.serialize();
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        if (!verify_signature(message.account_keys[i], bytes, signatures[i])) return false;
    }
    return true;
}

}  // namespace solana
