#pragma once

// The chain the crafting tests build their transactions against: the fake network's node with
// the blockhash of the reference transactions (tests/data/quillon, made with web3.js).

#include <cstddef>
#include <string>

#include "platform/codec.hpp"
#include "fakes/fake_network.hpp"

namespace quillon_test {

inline solana::Hash reference_blockhash() {
    return solana::Hash{platform::sha256(platform::as_bytes("quillon test blockhash"))};
}

// An unscripted simulation consumes 180000 units, the budget the reference transactions carry.
// The reference blockhash stays the current one: the reference transactions are built on it.
inline fakes::FakeNetworkOptions reference_chain() {
    return {.first_blockhash = reference_blockhash(), .default_units = 180000, .blockhash_rotation = std::nullopt};
}

// getLatestBlockhash answers `after` more times, then fails `failures` times with `message`.
inline void fail_blockhash(fakes::FakeNetwork& net, std::size_t failures, const std::string& message,
                           std::size_t after = 0) {
    using fakes::Act;
    net.rpc().script("getLatestBlockhash", fakes::times(after, Act::own_answer()));
    net.rpc().script("getLatestBlockhash", fakes::times(failures, Act::rpc_error(-32002, message)));
}

}  // namespace quillon_test
