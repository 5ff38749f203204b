#pragma once

// The service's signing key, decoded once from its configured base58 text and shared by every
// client that signs or names the keeper. The secret lives only in the decoded key, which is
// wiped when the last copy of the handle goes away; the text itself is never kept.

#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "solana/keypair.hpp"
#include "solana/pubkey.hpp"

namespace solana {

inline constexpr std::string_view kKeeperDecodeFailure = "Failed to decode keeper keypair";

class KeeperSigner {
public:
    // A signer of the empty text: every use fails with the decode error.
    KeeperSigner();

    // Never fails here: a text that does not decode is kept as its decode error, so that each
    // operation needing the keeper fails with it while the rest of the service runs. The error
    // names no part of the text.
    static KeeperSigner from_base58(std::string_view text);
    static KeeperSigner from_keypair(Keypair keypair);

    // The decoded keypair (a copy sharing the one key), or "Failed to decode keeper keypair due
    // to: {cause}".
    const platform::Result<Keypair>& keypair() const { return *state_; }

private:
    explicit KeeperSigner(std::shared_ptr<const platform::Result<Keypair>> state) : state_(std::move(state)) {}

    std::shared_ptr<const platform::Result<Keypair>> state_;
};

}  // namespace solana
