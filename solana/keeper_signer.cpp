/*
 * Stores either the decoded key or the decode error in one shared, immutable result, so copies of
 * a signer see the same outcome.
 */
#include "solana/keeper_signer.hpp"

namespace solana {

// Delegates so that state_ points to a result, which keypair() dereferences without a check.
KeeperSigner::KeeperSigner() : KeeperSigner(from_base58("")) {}

KeeperSigner KeeperSigner::from_base58(std::string_view text) {
    auto decoded = Keypair::from_base58(text);
    if (!decoded) {
        return KeeperSigner(std::make_shared<const platform::Result<Keypair>>(
            platform::fail_due_to(kKeeperDecodeFailure, decoded.error())));
    }
    return from_keypair(std::move(*decoded));
}

KeeperSigner KeeperSigner::from_keypair(Keypair keypair) {
    return KeeperSigner(std::make_shared<const platform::Result<Keypair>>(std::move(keypair)));
}

}  // namespace solana
