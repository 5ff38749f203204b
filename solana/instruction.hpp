#pragma once

#include <vector>

#include "platform/bytes.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// One account an instruction touches, with the access it needs.
struct AccountMeta {
    Pubkey pubkey;
    bool is_signer = false;
    bool is_writable = false;

    static AccountMeta writable(const Pubkey& key, bool signer = false) { return {key, signer, true}; }
    static AccountMeta readonly(const Pubkey& key, bool signer = false) { return {key, signer, false}; }

    bool operator==(const AccountMeta&) const = default;
};

// A call of an on-chain program: its address, the accounts in the program's order, its data.
struct Instruction {
    Pubkey program_id;
    std::vector<AccountMeta> accounts;
    platform::Bytes data;

    bool operator==(const Instruction&) const = default;
};

}  // namespace solana
