/*
 * Turns the raw bytes of a lookup table account into its header fields and address list. The fixed
 * header is read in order, then the rest is cut into 32-byte keys. The inner reader returns bare
 * causes, and the public function puts one common prefix in front of them.
 */
#include "solana/lookup_table.hpp"

#include <string>

#include "solana/wire.hpp"

namespace solana {
namespace {

constexpr std::string_view kWhat = "Failed to decode address lookup table";

platform::Result<AddressLookupTableState> read_table(platform::ByteView data) {
    if (data.size() < kLookupTableMetaSize) {
        return platform::fail_internal(std::to_string(data.size()) + " bytes, shorter than the 56-byte header");
    }
    // The size check above is what lets the reads below be dereferenced without a test: 4 + 8 + 8
    // + 1 + 1 + 32 = 54 of the 56 bytes.
    WireReader in(data);
    auto state = in.u32_le("program state");
    if (*state == 0) return platform::fail_internal("the table is not initialized");
    if (*state != 1) return platform::fail_internal("unknown program state " + std::to_string(*state));
    AddressLookupTableState table;
    table.deactivation_slot = *in.u64_le("deactivation slot");
    table.last_extended_slot = *in.u64_le("last extended slot");
    table.last_extended_slot_start_index = *in.u8("last extended slot start index");
    const std::uint8_t tag = *in.u8("authority option");
    auto authority = *in.take(32, "authority");
    if (tag > 1) return platform::fail_internal("invalid authority option tag " + std::to_string(tag));
    if (tag == 1) table.authority = Pubkey::from_bytes(authority);

    // Counted from the constant because the reader stands at 54, before the padding. Exactly 56
    // bytes give an empty list.
    const platform::ByteView addresses = data.subspan(kLookupTableMetaSize);
    if (addresses.size() % 32 != 0) {
        return platform::fail_internal(std::to_string(addresses.size()) + " address bytes, not a multiple of 32");
    }
    table.addresses.reserve(addresses.size() / 32);
    for (std::size_t offset = 0; offset < addresses.size(); offset += 32) {
        table.addresses.push_back(Pubkey::from_bytes(addresses.subspan(offset, 32)));
    }
    return table;
}

}  // namespace

platform::Result<AddressLookupTableState> decode_address_lookup_table(platform::ByteView data) {
    auto table = read_table(data);
    if (!table) return platform::fail_due_to(kWhat, table.error());
    return table;
}

}  // namespace solana
