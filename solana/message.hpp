#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/instruction.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// The most account keys one message can address (indexes are one byte).
inline constexpr std::size_t kMaxAccountKeys = 256;

struct MessageHeader {
    std::uint8_t num_required_signatures = 0;
    std::uint8_t num_readonly_signed_accounts = 0;
    std::uint8_t num_readonly_unsigned_accounts = 0;

    bool operator==(const MessageHeader&) const = default;
};

// An instruction whose program and accounts are indexes into the message's account list
// (static keys first, then the keys loaded from lookup tables: all writable ones, then all
// readonly ones).
struct CompiledInstruction {
    std::uint8_t program_id_index = 0;
    std::vector<std::uint8_t> accounts;
    platform::Bytes data;

    bool operator==(const CompiledInstruction&) const = default;
};

// The keys one v0 message loads from one address lookup table, by their positions in it.
struct MessageAddressTableLookup {
    Pubkey account_key;
    std::vector<std::uint8_t> writable_indexes;
    std::vector<std::uint8_t> readonly_indexes;

    bool operator==(const MessageAddressTableLookup&) const = default;
};

// A decoded address lookup table: its own address and the addresses it holds, in order.
struct AddressLookupTableAccount {
    Pubkey key;
    std::vector<Pubkey> addresses;

    bool operator==(const AddressLookupTableAccount&) const = default;
};

enum class MessageVersion { Legacy, V0 };

// A legacy or v0 message. A legacy message has no table lookups and no version prefix on the
// wire. Messages made by compile_v0_message or read by deserialize_message always fit their
// wire format, so serialize cannot fail.
struct VersionedMessage {
    MessageVersion version = MessageVersion::V0;
    MessageHeader header;
    std::vector<Pubkey> account_keys;  // the static keys
    Hash recent_blockhash;
    std::vector<CompiledInstruction> instructions;
    std::vector<MessageAddressTableLookup> address_table_lookups;

    platform::Bytes serialize() const;
    void serialize_into(platform::Bytes& out) const;
    std::size_t serialized_size() const;

    // Access rights of the account at `index` of the full account list (static then loaded).
    bool is_signer(std::size_t index) const;
    bool is_writable(std::size_t index) const;

    bool operator==(const VersionedMessage&) const = default;
};

// Compiles a v0 message. Account order: the payer, then writable signers, readonly signers,
// writable non-signers and readonly non-signers, each group in ascending byte order of the
// keys. Keys that are neither signers nor invoked programs are loaded from the first table
// (in the given order) that holds them, writable ones then readonly ones per table; a table
// that provides nothing is left out. Fails when more than 256 keys would be needed.
platform::Result<VersionedMessage> compile_v0_message(const Pubkey& payer, std::span<const Instruction> instructions,
                                                      std::span<const AddressLookupTableAccount> lookup_tables,
                                                      const Hash& recent_blockhash);

// Reads one message (either version) from the wire form; the whole input must be consumed.
platform::Result<VersionedMessage> deserialize_message(platform::ByteView wire);

// The instructions a message encodes, with table lookups resolved against `lookup_tables` and
// each account's signer and writable flags as the message grants them. Fails when an index or
// a table is missing.
platform::Result<std::vector<Instruction>> decompile_message(const VersionedMessage& message,
                                                             std::span<const AddressLookupTableAccount> lookup_tables);

}  // namespace solana
