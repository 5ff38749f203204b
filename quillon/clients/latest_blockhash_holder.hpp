#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "solana/pubkey.hpp"

namespace quillon::clients {

// The latest blockhash and its last valid block height, written by the blockhash poller alone.
// The height is also readable without the lock: fan-out sends take it as their minimum context
// slot, and a value one poll old is as good.
class LatestBlockhashHolder {
public:
    void store(const solana::Hash& blockhash, std::uint64_t last_valid_block_height) {
        std::unique_lock lock(mutex_);
        blockhash_ = blockhash;
        last_valid_block_height_.store(last_valid_block_height, std::memory_order_relaxed);
    }

    solana::Hash blockhash() const {
        std::shared_lock lock(mutex_);
        return blockhash_;
    }

    std::uint64_t last_valid_block_height() const { return last_valid_block_height_.load(std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mutex_;
    solana::Hash blockhash_{};  // all zero until the first poll
    std::atomic<std::uint64_t> last_valid_block_height_{0};
};

}  // namespace quillon::clients
