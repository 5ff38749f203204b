/*
 * Builds, writes, reads and unpacks Solana transaction messages. Compiling merges the uses of each
 * key into one sorted list, moves what it can into table lookups, orders the static keys by access
 * rights, and only then turns keys into one-byte indexes. Writing and reading walk the same byte
 * layout in opposite directions, so a change to one needs the matching change in the other and in
 * the size calculation. Reading checks structure but not index values; those are checked when a
 * message is expanded back into instructions. Compiling, expanding and the access checks all rely
 * on one account order.
 */
#include "solana/message.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <optional>
#include <string>

#include "solana/wire.hpp"

namespace solana {
namespace {

// The largest count a compact-u16 length prefix can hold. Instruction, account and data counts are
// held to it before they are cast to 16 bits for writing.
constexpr std::size_t kMaxShortVec = std::numeric_limits<std::uint16_t>::max();

// Returns a bare Error, so callers wrap it in std::unexpected whatever their own result type is.
platform::Error compile_error(const std::string& cause) {
    return platform::Error(platform::due_to("Failed to compile v0 message", cause), platform::ErrorCode::internal);
}

// One use of a key, or after merging all its uses. is_invoked never reaches the message itself; it
// only keeps a program out of the table lookups.
struct KeyMeta {
    Pubkey key;
    bool is_signer = false;
    bool is_writable = false;
    bool is_invoked = false;
};

// Every key the instructions mention, once, with its flags merged over all its uses, in
// ascending byte order. The payer is always a writable signer.
std::vector<KeyMeta> collect_keys(const Pubkey& payer, std::span<const Instruction> instructions) {
    std::vector<KeyMeta> uses;
    // An exact upper bound before merging: one for the payer, then one program plus its accounts
    // per instruction. Two instructions with three accounts each give 1 + 4 + 4 = 9.
    std::size_t count = 1;
    for (const auto& ix : instructions) count += 1 + ix.accounts.size();
    uses.reserve(count);
    // Merging can only add flags, so the payer stays a writable signer even when an instruction
    // lists it as readonly.
    uses.push_back({payer, true, true, false});
    for (const auto& ix : instructions) {
        uses.push_back({ix.program_id, false, false, true});
        for (const auto& meta : ix.accounts) uses.push_back({meta.pubkey, meta.is_signer, meta.is_writable, false});
    }
    // The uses of one key are merged by OR-ing their flags, so their order among themselves is
    // irrelevant: no need for a stable sort.
    std::sort(uses.begin(), uses.end(), [](const KeyMeta& a, const KeyMeta& b) { return a.key < b.key; });

    std::vector<KeyMeta> merged;
    merged.reserve(uses.size());
    for (const auto& use : uses) {
        // Sorting has put equal keys side by side, so comparing with the last merged entry is
        // enough to find a duplicate.
        if (merged.empty() || merged.back().key != use.key) {
            merged.push_back(use);
            continue;
        }
        // Rights widen to the union of all uses: a key that is a readonly signer in one
        // instruction and a writable non-signer in another ends up as a writable signer.
        auto& meta = merged.back();
        meta.is_signer |= use.is_signer;
        meta.is_writable |= use.is_writable;
        meta.is_invoked |= use.is_invoked;
    }
    return merged;
}

// Keys that a table may provide: never signers (they must be in the signature check's static
// list) and never invoked programs (the runtime resolves programs from static keys only).
bool loadable(const KeyMeta& meta, bool writable) {
    return !meta.is_signer && !meta.is_invoked && meta.is_writable == writable;
}

// For each of `keys` (sorted by bytes), its first position in the table, if any. One pass over
// the table with a binary search per entry: tables hold up to 256 addresses, messages a few dozen.
// Most entries of a table are not in the message: a filter on their first byte turns most of them
// away before any search.
std::vector<std::optional<std::size_t>> positions_in(const AddressLookupTableAccount& table,
                                                     const std::vector<KeyMeta>& keys) {
    std::bitset<256> first_bytes;
    for (const auto& meta : keys) first_bytes.set(meta.key.bytes[0]);
    std::vector<std::optional<std::size_t>> positions(keys.size());
    for (std::size_t p = 0; p < table.addresses.size(); ++p) {
        const Pubkey& address = table.addresses[p];
        if (!first_bytes.test(address.bytes[0])) continue;
        // The search needs `keys` in the same byte order that collect_keys sorted them in; any
        // other order would make it miss keys without an error.
        auto it = std::lower_bound(keys.begin(), keys.end(), address,
                                   [](const KeyMeta& meta, const Pubkey& k) { return meta.key < k; });
        if (it == keys.end() || it->key != address) continue;
        auto& slot = positions[static_cast<std::size_t>(it - keys.begin())];
        // An address may occur twice in a table, and the lowest position wins: one held at 3 and 7
        // is reported as 3.
        if (!slot) slot = p;
    }
    return positions;
}

// Writable and readonly keys are gathered apart across all tables, because the account list puts
// the writable keys of every table before the readonly keys of any.
struct Loaded {
    std::vector<MessageAddressTableLookup> lookups;
    std::vector<Pubkey> writable;
    std::vector<Pubkey> readonly;
};

// Moves the keys found in the tables out of `keys` (marked by `taken`) into table lookups.
platform::Result<Loaded> extract_lookups(const std::vector<KeyMeta>& keys, std::vector<bool>& taken,
                                         std::span<const AddressLookupTableAccount> tables) {
    Loaded loaded;
    for (const auto& table : tables) {
        MessageAddressTableLookup lookup{table.key, {}, {}};
        const auto positions = positions_in(table, keys);
        for (const bool writable : {true, false}) {
            auto& indexes = writable ? lookup.writable_indexes : lookup.readonly_indexes;
            auto& into = writable ? loaded.writable : loaded.readonly;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // A key claimed by an earlier table is skipped here, so it is loaded once however
                // many tables hold it.
                if (taken[i] || !loadable(keys[i], writable)) continue;
                const auto& position = positions[i];
                if (!position) continue;
                // An index is one byte on the wire, so position 255 still fits and 256 does not.
                // The whole compilation fails then; the key does not fall back to the static list.
                if (*position > std::numeric_limits<std::uint8_t>::max()) {
                    return std::unexpected(compile_error("address lookup table index " + std::to_string(*position) +
                                                         " of table " + table.key.to_base58() + " exceeds 255"));
                }
                // The index and the key are appended together, in the order of `keys` and not of
                // the table. Both lists must stay in step, since the account numbering follows
                // `into` while a reader of the message sees only the indexes.
                indexes.push_back(static_cast<std::uint8_t>(*position));
                into.push_back(keys[i].key);
                taken[i] = true;
            }
        }
        if (!lookup.writable_indexes.empty() || !lookup.readonly_indexes.empty()) {
            loaded.lookups.push_back(std::move(lookup));
        }
    }
    return loaded;
}

// Runs before anything is built, so that the 16-bit casts made when the instructions are written
// cannot cut off a count.
platform::Status check_instruction_sizes(std::span<const Instruction> instructions) {
    if (instructions.size() > kMaxShortVec) {
        return std::unexpected(compile_error(std::to_string(instructions.size()) + " instructions, at most 65535"));
    }
    for (const auto& ix : instructions) {
        if (ix.data.size() > kMaxShortVec || ix.accounts.size() > kMaxShortVec) {
            return std::unexpected(compile_error("an instruction of program " + ix.program_id.to_base58() +
                                                 " has more than 65535 accounts or data bytes"));
        }
    }
    return {};
}

// Index of every key in the final account list, for compiling the instructions.
class KeyIndex {
public:
    // The cast is lossless only because compile_v0_message has already refused more than 256 keys,
    // which leaves 255 as the highest index.
    void add(const Pubkey& key, std::size_t index) { entries_.push_back({key, static_cast<std::uint8_t>(index)}); }
    // Must be called after the last add and before the first lookup, which is a binary search and
    // depends on this order.
    void seal() { std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.first < b.first; }); }
    std::uint8_t operator[](const Pubkey& key) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const auto& entry, const Pubkey& k) { return entry.first < k; });
        return it->second;  // every key of an instruction was collected
    }

private:
    std::vector<std::pair<Pubkey, std::uint8_t>> entries_;
};

// Writes the length prefix, then the keys back to back. The cast expects at most 65535 keys;
// compiled messages have at most 256, and read ones took their count from a 16-bit prefix.
void append_keys(platform::Bytes& out, std::span<const Pubkey> keys) {
    append_compact_u16(out, static_cast<std::uint16_t>(keys.size()));
    for (const auto& key : keys) out.insert(out.end(), key.bytes.begin(), key.bytes.end());
}

void append_vec(platform::Bytes& out, std::span<const std::uint8_t> bytes) {
    append_compact_u16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Bytes taken by a length prefix and its items: 35 keys of 32 bytes need 1 + 1120 = 1121.
std::size_t vec_size(std::size_t count, std::size_t item_size = 1) { return compact_u16_size(count) + count * item_size; }

}  // namespace

platform::Result<VersionedMessage> compile_v0_message(const Pubkey& payer, std::span<const Instruction> instructions,
                                                      std::span<const AddressLookupTableAccount> lookup_tables,
                                                      const Hash& recent_blockhash) {
    if (auto r = check_instruction_sizes(instructions); !r) return std::unexpected(r.error());
    const std::vector<KeyMeta> keys = collect_keys(payer, instructions);
    std::vector<bool> taken(keys.size(), false);
    // collect_keys has put the payer in the list, so the search cannot reach the end. Marking it
    // as taken keeps the grouping loop below from adding it a second time after it is placed first
    // by hand.
    taken[static_cast<std::size_t>(
        std::find_if(keys.begin(), keys.end(), [&](const KeyMeta& m) { return m.key == payer; }) - keys.begin())] = true;

    auto loaded = extract_lookups(keys, taken, lookup_tables);
    if (!loaded) return std::unexpected(loaded.error());

    VersionedMessage message;
    message.version = MessageVersion::V0;
    message.recent_blockhash = recent_blockhash;
    message.account_keys.reserve(keys.size());
    message.account_keys.push_back(payer);
    std::size_t readonly_signed = 0, readonly_unsigned = 0;
    // The header holds only counts, so rights follow from position alone and this loop order is
    // part of the format. With signers and writable keys first, each readonly group lies at the
    // end of its signer or non-signer part, where is_writable looks for it.
    for (const bool signer : {true, false}) {
        for (const bool writable : {true, false}) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (taken[i] || keys[i].is_signer != signer || keys[i].is_writable != writable) continue;
                message.account_keys.push_back(keys[i].key);
                if (!writable) ++(signer ? readonly_signed : readonly_unsigned);
            }
        }
    }
    // Loaded keys count too, because instructions address static and loaded keys through the same
    // one-byte index.
    const std::size_t total = message.account_keys.size() + loaded->writable.size() + loaded->readonly.size();
    if (total > kMaxAccountKeys) {
        return std::unexpected(compile_error(std::to_string(total) + " account keys, at most 256 fit a message"));
    }
    // Counting over the merged keys gives the static signers, payer included, since loadable
    // refuses signers and none can have moved into a table.
    const std::size_t signers = static_cast<std::size_t>(
        std::count_if(keys.begin(), keys.end(), [](const KeyMeta& m) { return m.is_signer; }));
    // The check above lets through 256 keys that are all signers, a number the header byte cannot
    // hold. The two readonly counts need no check of their own: the payer is writable, so each is
    // at most 255.
    if (signers > std::numeric_limits<std::uint8_t>::max()) {
        return std::unexpected(compile_error(std::to_string(signers) + " signers, at most 255"));
    }
    message.header = {static_cast<std::uint8_t>(signers), static_cast<std::uint8_t>(readonly_signed),
                      static_cast<std::uint8_t>(readonly_unsigned)};
    message.address_table_lookups = std::move(loaded->lookups);

    KeyIndex index;
    std::size_t next = 0;
    for (const auto& key : message.account_keys) index.add(key, next++);
    for (const auto& key : loaded->writable) index.add(key, next++);
    for (const auto& key : loaded->readonly) index.add(key, next++);
    index.seal();

    message.instructions.reserve(instructions.size());
    for (const auto& ix : instructions) {
        CompiledInstruction compiled{index[ix.program_id], {}, ix.data};
        compiled.accounts.reserve(ix.accounts.size());
        for (const auto& meta : ix.accounts) compiled.accounts.push_back(index[meta.pubkey]);
        message.instructions.push_back(std::move(compiled));
    }
    return message;
}

std::size_t VersionedMessage::serialized_size() const {
    // Version byte if any, three header bytes, the static keys and the blockhash. A v0 message
    // with one key and no instructions or lookups takes 1 + 3 + 33 + 32 = 69 bytes here and 71 in
    // all, with one byte for each of the two zero counts.
    std::size_t size = (version == MessageVersion::V0 ? 1 : 0) + 3 + vec_size(account_keys.size(), 32) + 32;
    size += compact_u16_size(instructions.size());
    for (const auto& ix : instructions) size += 1 + vec_size(ix.accounts.size()) + vec_size(ix.data.size());
    if (version == MessageVersion::V0) {
        size += compact_u16_size(address_table_lookups.size());
        for (const auto& lookup : address_table_lookups) {
            size += 32 + vec_size(lookup.writable_indexes.size()) + vec_size(lookup.readonly_indexes.size());
        }
    }
    return size;
}

// Appends to `out` and leaves what it already holds in place, so a message can be written behind
// other data.
void VersionedMessage::serialize_into(platform::Bytes& out) const {
    if (version == MessageVersion::V0) out.push_back(0x80);  // version prefix: high bit set, version 0
    out.push_back(header.num_required_signatures);
    out.push_back(header.num_readonly_signed_accounts);
    out.push_back(header.num_readonly_unsigned_accounts);
    append_keys(out, account_keys);
    out.insert(out.end(), recent_blockhash.bytes.begin(), recent_blockhash.bytes.end());
    append_compact_u16(out, static_cast<std::uint16_t>(instructions.size()));
    for (const auto& ix : instructions) {
        out.push_back(ix.program_id_index);
        append_vec(out, ix.accounts);
        append_vec(out, ix.data);
    }
    // The legacy form ends with the instructions; not even a zero lookup count may follow, or
    // deserialize_message would report trailing bytes.
    if (version != MessageVersion::V0) return;
    append_compact_u16(out, static_cast<std::uint16_t>(address_table_lookups.size()));
    for (const auto& lookup : address_table_lookups) {
        out.insert(out.end(), lookup.account_key.bytes.begin(), lookup.account_key.bytes.end());
        append_vec(out, lookup.writable_indexes);
        append_vec(out, lookup.readonly_indexes);
    }
}

platform::Bytes VersionedMessage::serialize() const {
    platform::Bytes out;
    out.reserve(serialized_size());
    serialize_into(out);
    return out;
}

bool VersionedMessage::is_signer(std::size_t index) const { return index < header.num_required_signatures; }

bool VersionedMessage::is_writable(std::size_t index) const {
    const std::size_t static_count = account_keys.size();
    // Among the signers the readonly ones come last: with 3 signers, 1 of them readonly, indexes 0
    // and 1 are writable and 2 is not.
    if (index < header.num_required_signatures) {
        return index < static_cast<std::size_t>(header.num_required_signatures - header.num_readonly_signed_accounts);
    }
    // Readonly non-signers close the static list. With 10 static keys and 4 of these, index 5
    // gives 9 < 10 and is writable, while 6 gives 10 and is not. In sum form a readonly count
    // above the number of static keys yields false, where a subtraction would wrap around.
    if (index < static_count) return index + header.num_readonly_unsigned_accounts < static_count;
    // Writable keys of all lookups come before the loaded readonly ones, so their total decides.
    // With 10 static keys and lookups of 2 and 1 writable keys, index 12 is writable and 13 is
    // not. An index past the whole list also yields false.
    std::size_t loaded_writable = 0;
    for (const auto& lookup : address_table_lookups) loaded_writable += lookup.writable_indexes.size();
    return index - static_count < loaded_writable;
}

namespace {

// Reads a compact-u16 length and that many bytes, and copies them into a vector the message owns.
// `what` names the field for both reads.
platform::Result<std::vector<std::uint8_t>> read_u8_vec(WireReader& in, std::string_view what) {
    auto count = in.compact_u16(what);
    if (!count) return std::unexpected(count.error());
    auto bytes = in.take(*count, what);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

platform::Result<Pubkey> read_pubkey(WireReader& in, std::string_view what) {
    auto bytes = in.take(32, what);
    if (!bytes) return std::unexpected(bytes.error());
    return Pubkey::from_bytes(*bytes);
}

// On failure `out` may hold the instructions read so far; read_message then returns the error and
// drops the partial message. Index values are stored as they come, without a range check.
platform::Status read_instructions(WireReader& in, std::vector<CompiledInstruction>& out) {
    auto count = in.compact_u16("instruction count");
    if (!count) return std::unexpected(count.error());
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        CompiledInstruction ix;
        auto program = in.u8("program id index");
        if (!program) return std::unexpected(program.error());
        ix.program_id_index = *program;
        auto accounts = read_u8_vec(in, "instruction accounts");
        if (!accounts) return std::unexpected(accounts.error());
        ix.accounts = std::move(*accounts);
        auto data = read_u8_vec(in, "instruction data");
        if (!data) return std::unexpected(data.error());
        ix.data = std::move(*data);
        out.push_back(std::move(ix));
    }
    return {};
}

platform::Status read_lookups(WireReader& in, std::vector<MessageAddressTableLookup>& out) {
    auto count = in.compact_u16("address table lookup count");
    if (!count) return std::unexpected(count.error());
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        MessageAddressTableLookup lookup;
        auto key = read_pubkey(in, "address table key");
        if (!key) return std::unexpected(key.error());
        lookup.account_key = *key;
        auto writable = read_u8_vec(in, "writable indexes");
        if (!writable) return std::unexpected(writable.error());
        lookup.writable_indexes = std::move(*writable);
        auto readonly = read_u8_vec(in, "readonly indexes");
        if (!readonly) return std::unexpected(readonly.error());
        lookup.readonly_indexes = std::move(*readonly);
        out.push_back(std::move(lookup));
    }
    return {};
}

// Reads one message and stops behind it, leaving the caller to decide about any bytes that remain.
platform::Result<VersionedMessage> read_message(WireReader& in) {
    VersionedMessage message;
    auto first = in.u8("message header");
    if (!first) return std::unexpected(first.error());
    std::uint8_t required_signatures = *first;
    // The first byte serves two purposes. With the high bit set it is a version prefix and the
    // signature count follows; otherwise it is already the signature count of a legacy message. So
    // 0x80 means v0, 0x81 is refused as version 1, and 0x02 starts a legacy message with two
    // signatures.
    if ((*first & 0x80) != 0) {
        const int version = *first & 0x7f;
        if (version != 0) return platform::fail_internal("unsupported message version " + std::to_string(version));
        auto next = in.u8("message header");
        if (!next) return std::unexpected(next.error());
        required_signatures = *next;
        message.version = MessageVersion::V0;
    } else {
        // Has to be set explicitly, because a new VersionedMessage starts as V0.
        message.version = MessageVersion::Legacy;
    }
    auto readonly_signed = in.u8("message header");
    if (!readonly_signed) return std::unexpected(readonly_signed.error());
    auto readonly_unsigned = in.u8("message header");
    if (!readonly_unsigned) return std::unexpected(readonly_unsigned.error());
    message.header = {required_signatures, *readonly_signed, *readonly_unsigned};

    auto key_count = in.compact_u16("account key count");
    if (!key_count) return std::unexpected(key_count.error());
    message.account_keys.reserve(*key_count);
    for (std::size_t i = 0; i < *key_count; ++i) {
        auto key = read_pubkey(in, "account key");
        if (!key) return std::unexpected(key.error());
        message.account_keys.push_back(*key);
    }
    auto blockhash = in.take(32, "recent blockhash");
    if (!blockhash) return std::unexpected(blockhash.error());
    std::copy(blockhash->begin(), blockhash->end(), message.recent_blockhash.bytes.begin());
    if (auto r = read_instructions(in, message.instructions); !r) return std::unexpected(r.error());
    // Legacy input has no lookup section, so looking for a count there would run past the message.
    if (message.version == MessageVersion::V0) {
        if (auto r = read_lookups(in, message.address_table_lookups); !r) return std::unexpected(r.error());
    }
    return message;
}

}  // namespace

platform::Result<VersionedMessage> deserialize_message(platform::ByteView wire) {
    WireReader in(wire);
    auto message = read_message(in);
    if (!message) return platform::fail_due_to("Failed to read message", message.error());
    // Without this check, input with extra bytes would be accepted although serializing the result
    // would not give those bytes back.
    if (in.remaining() != 0) {
        return platform::fail_due_to("Failed to read message", std::to_string(in.remaining()) + " trailing bytes", platform::ErrorCode::internal);
    }
    return message;
}

platform::Result<std::vector<Instruction>> decompile_message(const VersionedMessage& message,
                                                             std::span<const AddressLookupTableAccount> lookup_tables) {
    std::vector<Pubkey> keys = message.account_keys;
    // The flag loop must stay outside the table loop. If table A loads w1 as writable and r1 as
    // readonly, and table B loads w2 as writable, the order is w1, w2, r1; going table by table
    // would give w1, r1, w2 and shift the indexes.
    for (const bool writable : {true, false}) {
        for (const auto& lookup : message.address_table_lookups) {
            auto table = std::find_if(lookup_tables.begin(), lookup_tables.end(),
                                      [&](const auto& t) { return t.key == lookup.account_key; });
            if (table == lookup_tables.end()) {
                return platform::fail_internal("address lookup table " + lookup.account_key.to_base58() + " not provided");
            }
            for (const auto position : writable ? lookup.writable_indexes : lookup.readonly_indexes) {
                // The table passed in may be shorter than the one the message was built against,
                // so each position is checked before use.
                if (position >= table->addresses.size()) {
                    return platform::fail_internal("index " + std::to_string(position) + " is outside address lookup table " +
                                          lookup.account_key.to_base58());
                }
                keys.push_back(table->addresses[position]);
            }
        }
    }
    std::vector<Instruction> out;
    out.reserve(message.instructions.size());
    for (const auto& compiled : message.instructions) {
        // The full list is complete by now, so one bound covers static and loaded keys alike.
        if (compiled.program_id_index >= keys.size()) return platform::fail_internal("program id index outside the account keys");
        Instruction ix{keys[compiled.program_id_index], {}, compiled.data};
        for (const auto index : compiled.accounts) {
            if (index >= keys.size()) return platform::fail_internal("account index outside the account keys");
            // Flags come from the message, not from the original instruction: an account that was
            // readonly in one instruction and writable in another comes back as writable in both.
            ix.accounts.push_back({keys[index], message.is_signer(index), message.is_writable(index)});
        }
        out.push_back(std::move(ix));
    }
    return out;
}

}  // namespace solana
