#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// Size of an address lookup table account's header; the addresses follow it, 32 bytes each.
inline constexpr std::size_t kLookupTableMetaSize = 56;

// The decoded data of an address-lookup-table program account.
struct AddressLookupTableState {
    std::uint64_t deactivation_slot = 0;  // u64 max while the table is active
    std::uint64_t last_extended_slot = 0;
    std::uint8_t last_extended_slot_start_index = 0;
    std::optional<Pubkey> authority;  // none once the table is frozen
    std::vector<Pubkey> addresses;

    bool operator==(const AddressLookupTableState&) const = default;
};

// Layout: u32 state (1 = initialized table), u64 deactivation slot, u64 last extended slot,
// u8 start index, option tag + 32-byte authority, 2 bytes padding, then the addresses. Fails on
// an uninitialized table, a bad option tag, data shorter than the header or addresses that are
// not whole 32-byte keys.
platform::Result<AddressLookupTableState> decode_address_lookup_table(platform::ByteView data);

}  // namespace solana
