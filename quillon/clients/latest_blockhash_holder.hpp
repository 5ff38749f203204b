#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "solana/pubkey.hpp"

namespace quillon::clients {

// The latest blockhash, its last valid block height and the slot the node answered at, written by
// the blockhash poller alone. The numbers are also readable without the lock: fan-out sends take
// the slot as their minimum context slot, and a value one poll old is as good. (The height is no
// slot: slots run ahead of block heights by every slot that produced no block, so a node would
// refuse a height taken for a slot wherever the two are close, as on a new cluster.)
class LatestBlockhashHolder {
public:
    void store(const solana::Hash& blockhash, std::uint64_t last_valid_block_height, std::uint64_t context_slot) {
        std::unique_lock lock(mutex_);
        blockhash_ = blockhash;
        last_valid_block_height_.store(last_valid_block_height, std::memory_order_relaxed);
        context_slot_.store(context_slot, std::memory_order_relaxed);
    }

    solana::Hash blockhash() const {
        std::shared_lock lock(mutex_);
        return blockhash_;
    }

    std::uint64_t last_valid_block_height() const { return last_valid_block_height_.load(std::memory_order_relaxed); }
    // The slot of the latest blockhash reply's context; 0 until the first poll.
    std::uint64_t min_context_slot() const { return context_slot_.load(std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mutex_;
    solana::Hash blockhash_{};  // all zero until the first poll
    std::atomic<std::uint64_t> last_valid_block_height_{0};
    std::atomic<std::uint64_t> context_slot_{0};
};

}  // namespace quillon::clients
