/*
 * Builds the account data and service replies a fake Solana network serves, reads received
 * transactions as a node would, and describes how they executed. The builders write fixed layouts
 * and derive their filler from labels, so equal arguments give equal bytes. On the transaction
 * path, receive_transaction turns text into a ReceivedTransaction with resolved instructions, or
 * one with a fault; execute then turns that and a scripted Execution into an Outcome, which
 * renders itself as a node error or a bundle message. Nothing here keeps chain state: lookup
 * tables and blockhashes come in through callbacks, and execute expects a transaction that has
 * already been through receive_transaction.
 */
#include "fakes/fake_network_chain.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "onchain/encoding.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "solana/lookup_table.hpp"
#include "solana/pda.hpp"
#include "solana/token_mint.hpp"
#include "solana/programs.hpp"
#include "solana/wire.hpp"

namespace fakes {

namespace {

// First data byte of the two compute budget instructions read below. A 4-byte limit or an 8-byte
// price follows it, hence the exact sizes 5 and 9 in read_compute_budget.
constexpr std::uint8_t kSetComputeUnitLimit = 2;
constexpr std::uint8_t kSetComputeUnitPrice = 3;
// A system program instruction starts with a 4-byte tag, not a single byte, so lamports_to reads
// four bytes to compare with this.
constexpr std::uint32_t kSystemTransfer = 2;

// Appends the low `width` bytes, lowest first: 258 at width 4 becomes 2, 1, 0, 0. Width must not
// exceed 8, since a wider shift of a 64-bit value is undefined.
void put_le(platform::Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The inverse of put_le. It does not check bounds, so callers compare the data size first; bytes
// 1, 2 read at width 2 give 1 + 2 * 256 = 513.
std::uint64_t read_le(platform::ByteView bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    // The cast comes before the shift: a byte would otherwise be promoted to int, which is too
    // narrow for the upper bytes of a 64-bit value.
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return value;
}

void put_key(platform::Bytes& out, const solana::Pubkey& key) { out.insert(out.end(), key.bytes.begin(), key.bytes.end()); }

// Deterministic filler bytes for reply values: SHA-256 of a label, stretched.
platform::Bytes filler(std::string_view label, std::size_t size) {
    platform::Bytes out;
    // Each block hashes the label with its own number and adds 32 bytes, so 64 bytes take blocks 0
    // and 1 and 128 bytes take four. A size of 0 hashes nothing.
    for (std::size_t block = 0; out.size() < size; ++block) {
        const auto digest = platform::sha256(platform::as_bytes(fmt::format("{}/{}", label, block)));
        out.insert(out.end(), digest.begin(), digest.end());
    }
    // Cuts the surplus of the last block: a size of 8 keeps the first 8 of 32 bytes. A shorter
    // request for a label is thus a prefix of a longer one.
    out.resize(size);
    return out;
}

std::string filler_text(std::string_view label, std::size_t size) { return platform::base58_encode(filler(label, size)); }

nlohmann::json filler_hashes(std::string_view label, std::size_t count) {
    auto hashes = nlohmann::json::array();
    // The index goes into the label so that the hashes of one list differ from each other.
    for (std::size_t i = 0; i < count; ++i) hashes.push_back(filler_text(fmt::format("{}/{}", label, i), 32));
    return hashes;
}

// Collects what the compute budget instructions ask for. A field stays unset when no well-formed
// instruction sets it, and when one is repeated the last value wins.
ComputeBudget read_compute_budget(const std::vector<solana::Instruction>& instructions) {
    ComputeBudget budget;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const auto& ix = instructions[i];
        if (ix.program_id != solana::kComputeBudgetProgramId || ix.data.empty()) continue;
        // Recorded before the kind is looked at, so compute budget instructions of other kinds or
        // sizes are listed too.
        budget.instruction_indexes.push_back(i);
        if (ix.data[0] == kSetComputeUnitLimit && ix.data.size() == 5) {
            budget.unit_limit = static_cast<std::uint32_t>(read_le(ix.data, 1, 4));
        } else if (ix.data[0] == kSetComputeUnitPrice && ix.data.size() == 9) {
            budget.unit_price = read_le(ix.data, 1, 8);
        }
    }
    return budget;
}

// The message bytes as they arrived: what the signatures sign. Re-serializing the decoded
// message could hide a non-canonical encoding.
platform::Result<platform::ByteView> signed_message_bytes(platform::ByteView wire) {
    // The wire form is a compact count, 64 bytes per signature, then the message. With one
    // signature the message starts at byte 65. The result is a view, so the wire buffer must
    // outlive it.
    solana::WireReader reader(wire);
    auto count = reader.compact_u16("signature count");
    if (!count) return std::unexpected(count.error());
    auto signatures = reader.take(std::size_t{*count} * 64, "signatures");
    if (!signatures) return std::unexpected(signatures.error());
    return reader.rest();
}

// Signature i must come from account key i, as signers lead the key list. The two size checks come
// first because the loop indexes both lists by the same i.
bool verify(const solana::VersionedTransaction& transaction, platform::ByteView message_bytes) {
    const auto& message = transaction.message;
    if (transaction.signatures.size() != message.header.num_required_signatures) return false;
    if (transaction.signatures.size() > message.account_keys.size()) return false;
    for (std::size_t i = 0; i < transaction.signatures.size(); ++i) {
        if (!solana::verify_signature(message.account_keys[i], message_bytes, transaction.signatures[i])) return false;
    }
    return true;
}

// What the runtime checks of a message before it looks at accounts: programs are static keys
// other than the fee payer.
std::optional<std::string> sanitize(const solana::VersionedMessage& message) {
    // Also keeps verify from succeeding on an empty signature list, where its loop would have
    // nothing to check.
    if (message.header.num_required_signatures == 0) return "the message requires no signature";
    for (const auto& ix : message.instructions) {
        // Index 0 is the fee payer. An index at or past the static keys would name an address
        // loaded from a lookup table, which cannot serve as a program.
        if (ix.program_id_index == 0 || ix.program_id_index >= message.account_keys.size()) {
            return "an instruction's program is not a static account key other than the fee payer";
        }
    }
    return std::nullopt;
}

// The runtime locks at most this many accounts per transaction (the higher limit some clusters
// have is not active where the service runs).
constexpr std::size_t kMaxAccountLocks = 64;

bool exceeds_account_locks(const std::vector<solana::Pubkey>& keys) {
    // Repeats can only lower the count, so a short list needs no sorting.
    if (keys.size() <= kMaxAccountLocks) return false;
    // Works on a copy because the order of the caller's keys carries meaning: instruction account
    // indexes follow it.
    std::vector<solana::Pubkey> distinct = keys;
    std::ranges::sort(distinct);
    // unique returns the leftover tail, so the distance to its start is the number of distinct
    // keys. 66 keys of which 3 are repeats count as 63 and pass.
    return static_cast<std::size_t>(std::ranges::distance(distinct.begin(), std::ranges::unique(distinct).begin())) >
           kMaxAccountLocks;
}

// Overwrites any earlier fault. The first problem stands only because receive_transaction returns,
// or ends, right after each call.
void set_fault(ReceivedTransaction& received, TransactionFault fault, std::string text) {
    received.fault = fault;
    received.fault_text = std::move(text);
}

}  // namespace

// ---- account data ------------------------------------------------------------------------------

std::uint64_t rent_exempt_minimum(std::size_t data_size) {
    // Two years of rent at 3,480 lamports per byte-year, over the data and the 128 bytes of an
    // account's own record.
    return (128 + static_cast<std::uint64_t>(data_size)) * 3'480 * 2;
}

platform::Bytes lookup_table_data(const std::vector<solana::Pubkey>& addresses) {
    platform::Bytes data;
    put_le(data, 1, 4);                       // initialized lookup table
    put_le(data, ~std::uint64_t{0}, 8);       // deactivation slot: active
    put_le(data, 300000000, 8);               // last extended slot
    data.push_back(0);                        // start index of the last extension
    data.push_back(0);                        // no authority: frozen
    // The fields above take 4 + 8 + 8 + 1 + 1 = 22 bytes. Zeros fill the rest of the header,
    // because addresses are read from kLookupTableMetaSize onwards, 32 bytes each.
    data.resize(solana::kLookupTableMetaSize, 0);
    for (const auto& address : addresses) put_key(data, address);
    return data;
}

platform::Bytes token_mint_data(std::uint8_t decimals, std::uint64_t supply) {
    platform::Bytes data;
    put_le(data, 0, 4);  // no mint authority
    // An absent authority still takes its 32 key bytes after the 4-byte tag, which puts the supply
    // at offset 36, the decimals at 44 and the initialized flag at 45.
    data.resize(36, 0);
    put_le(data, supply, 8);
    data.push_back(decimals);
    data.push_back(1);   // initialized
    put_le(data, 0, 4);  // no freeze authority
    data.resize(solana::kMintSize, 0);
    return data;
}

platform::Bytes token_2022_mint_data(std::uint8_t decimals, std::optional<std::uint16_t> transfer_fee_basis_points) {
    platform::Bytes data = token_mint_data(decimals);
    // Without a fee the account is a plain mint with no extension area.
    if (!transfer_fee_basis_points) return data;
    // Token-2022 pads a mint to the size of a token account, so that the account type byte sits at
    // the same offset for both and the extensions follow it.
    data.resize(solana::kTokenAccountSize, 0);
    data.push_back(solana::kAccountTypeMint);
    put_le(data, solana::kExtensionTransferFeeConfig, 2);
    // The length must match the value written below: 64 + 8 + 2 * (8 + 8 + 2) = 108 bytes. A
    // reader steps to the next extension by it.
    put_le(data, solana::kTransferFeeConfigSize, 2);
    data.resize(data.size() + 64, 0);  // no config or withdraw authority
    put_le(data, 0, 8);                // withheld amount
    // Both entries hold the same fee from epoch 0, so the result does not depend on which one the
    // current epoch selects.
    for (int fee = 0; fee < 2; ++fee) {  // older, then newer
        put_le(data, 0, 8);              // epoch
        // The maximum fee, set to the largest value so that it never caps the percentage.
        put_le(data, ~std::uint64_t{0}, 8);
        put_le(data, *transfer_fee_basis_points, 2);
    }
    return data;
}

// Lays out an 8-byte prefix and eight entries of 40 bytes, an epoch and its root, 328 bytes in
// all. The roots depend on the entry's position, not on the epoch.
platform::Bytes merkle_root_state_data(std::uint64_t epoch) {
    platform::Bytes data = filler("merkle root state discriminator", 8);
    for (std::uint64_t entry = 0; entry < 8; ++entry) {
        // Newest first, stopping at 0 where unsigned subtraction would wrap: epoch 3 gives 3, 2,
        // 1, 0, 0, 0, 0, 0.
        put_le(data, entry == 0 ? epoch : (epoch > entry ? epoch - entry : 0), 8);
        const auto root = filler(fmt::format("merkle root {}", entry), 32);
        data.insert(data.end(), root.begin(), root.end());
    }
    return data;
}

solana::Pubkey merkle_root_state_address() {
    namespace bank = onchain::halvora_bank;
    return solana::derive_program_address({platform::as_bytes(bank::kMerkleRootStateSeed)}, bank::ID);
}

// ---- replies -----------------------------------------------------------------------------------

nlohmann::json signature_reply(std::uint64_t current_epoch, std::size_t proof_hashes, std::uint64_t leaf_index) {
    // The epoch is part of every label, so asking again for an epoch repeats its values and a new
    // epoch changes them. The leaf index affects only its own field.
    const auto label = fmt::format("signature {}", current_epoch);
    return {{"aggregated_signature", filler_text(label + " signature", 32)},
            {"aggregated_pubkey", filler_text(label + " pubkey", 64)},
            {"bump", 254},
            {"merkle_proof",
             {{"leaf_index", leaf_index}, {"proof_hashes", filler_hashes(label, proof_hashes)}, {"epoch", current_epoch}}},
            {"current_epoch", current_epoch},
            {"evm_expanded_pubkey", "0x" + platform::hex_encode(filler(label + " evm pubkey", 128))},
            {"evm_expanded_signature", "0x" + platform::hex_encode(filler(label + " evm signature", 64))}};
}

// `proof_hashes` is how many hashes to make, not their content. The base58 and hex values come
// from separate labels, so neither is an encoding of the other.
nlohmann::json merkle_root_reply(std::uint64_t epoch, std::size_t proof_hashes, std::uint32_t leaf_index) {
    const auto label = fmt::format("merkle root {}", epoch);
    return {{"latest_halvora_epoch", epoch},
            {"bls_merkle_root", filler_text(label + " root", 32)},
            {"leaf_index", leaf_index},
            {"merkle_proof_hashes", filler_hashes(label, proof_hashes)},
            {"aggregated_pubkey", filler_text(label + " pubkey", 64)},
            {"aggregated_signature", filler_text(label + " signature", 32)},
            {"bump", 253},
            {"evm_expanded_pubkey", "0x" + platform::hex_encode(filler(label + " evm pubkey", 128))},
            {"evm_expanded_signature", "0x" + platform::hex_encode(filler(label + " evm signature", 64))}};
}

// Scales every percentile from the 75th: 0.00001 SOL gives 0.0000025 for the 25th, 0.000005 for
// the 50th, 0.00004 for the 95th and 0.0001 for the 99th.
nlohmann::json tip_floor_reply(double landed75_sol) {
    const nlohmann::json percentiles = {{"landed25", landed75_sol / 4},
                                        {"landed50", landed75_sol / 2},
                                        {"landed75", landed75_sol},
                                        {"landed95", landed75_sol * 4},
                                        {"landed99", landed75_sol * 10}};
    // A copy, so that the fields added next do not end up inside the nested emaWithCap object.
    nlohmann::json reply = percentiles;
    reply["emaWithCap"] = percentiles;
    reply["ts"] = 1765000000000;
    return reply;
}

// Absent logs become null, while an empty list stays an empty array; a client can tell the two
// apart.
nlohmann::json simulation_value(std::uint64_t units, nlohmann::json err, std::optional<std::vector<std::string>> logs) {
    return {{"err", std::move(err)},
            {"logs", logs ? nlohmann::json(*logs) : nlohmann::json(nullptr)},
            {"accounts", nullptr},
            {"unitsConsumed", units},
            {"returnData", nullptr},
            {"innerInstructions", nullptr},
            {"replacementBlockhash", nullptr}};
}

// ---- received transactions -----------------------------------------------------------------------

std::string_view to_string(TransactionFault fault) {
    switch (fault) {
        case TransactionFault::undecodable: return "undecodable";
        case TransactionFault::too_large: return "too large";
        case TransactionFault::bad_signature: return "bad signature";
        case TransactionFault::unknown_blockhash: return "unknown blockhash";
        case TransactionFault::stale_blockhash: return "stale blockhash";
        case TransactionFault::missing_lookup_table: return "missing lookup table";
        case TransactionFault::too_many_account_locks: return "too many account locks";
    }
    return "fault";
}

// The first signature, the fee payer's, identifies a transaction on Solana. Text that could not be
// decoded has none and gives an empty string.
std::string ReceivedTransaction::signature() const {
    if (!transaction || transaction->signatures.empty()) return "";
    return transaction->signatures.front().to_base58();
}

// False for a transaction whose fault came before its instructions were resolved, since the list
// is then still empty.
bool ReceivedTransaction::invokes(const solana::Pubkey& program) const {
    return std::ranges::any_of(instructions, [&](const auto& ix) { return ix.program_id == program; });
}

// Sums the top-level system transfers to `recipient`. A transfer has 12 data bytes, a 4-byte tag
// and an 8-byte amount, with the sender as account 0 and the recipient as account 1.
std::uint64_t ReceivedTransaction::lamports_to(const solana::Pubkey& recipient) const {
    std::uint64_t total = 0;
    for (const auto& ix : instructions) {
        if (ix.program_id != solana::kSystemProgramId || ix.data.size() != 12 || ix.accounts.size() < 2) continue;
        if (read_le(ix.data, 0, 4) != kSystemTransfer || ix.accounts[1].pubkey != recipient) continue;
        total += read_le(ix.data, 4, 8);
    }
    return total;
}

TransactionMatcher any_transaction() {
    return [](const ReceivedTransaction&) { return true; };
}

TransactionMatcher invoking(const solana::Pubkey& program) {
    // Captures the key by value, because the matcher is stored and outlives the argument.
    return [program](const ReceivedTransaction& received) { return received.invokes(program); };
}

TransactionMatcher with_signature(std::string signature) {
    return [signature = std::move(signature)](const ReceivedTransaction& received) {
        return received.signature() == signature;
    };
}

namespace chain {

// Each step needs the result of the one before. The callbacks may take locks, as those of
// FakeNetwork::State do on its mutex, so that mutex must not be held during the call.
ReceivedTransaction receive_transaction(std::string encoded, TextEncoding encoding, const TableLookup& tables,
                                        const BlockhashCheck& blockhashes) {
    ReceivedTransaction received;
    received.encoded = std::move(encoded);
    auto wire = encoding == TextEncoding::base64 ? platform::base64_decode(received.encoded)
                                                 : platform::base58_decode(received.encoded);
    if (!wire) {
        set_fault(received, TransactionFault::undecodable, "failed to decode transaction text: " + wire.error().message);
        return received;
    }
    // Measures the decoded bytes, not the longer text, and does so before parsing.
    if (wire->size() > solana::kMaxTransactionWireSize) {
        set_fault(received, TransactionFault::too_large,
                  fmt::format("transaction too large: {} bytes (max: {} bytes)", wire->size(),
                              solana::kMaxTransactionWireSize));
        return received;
    }
    auto transaction = solana::VersionedTransaction::deserialize(*wire);
    if (!transaction) {
        set_fault(received, TransactionFault::undecodable, "failed to deserialize transaction: " + transaction.error().message);
        return received;
    }
    // Stored before the later checks, so a transaction refused by them still has a signature to be
    // found by.
    received.transaction = *transaction;
    if (auto unsound = sanitize(transaction->message)) {
        set_fault(received, TransactionFault::undecodable, "invalid transaction: " + *unsound);
        return received;
    }
    auto message_bytes = signed_message_bytes(*wire);
    // Only noted here. The fault waits until the instructions are resolved, so that a record with
    // a bad signature still shows what it would have done.
    received.signatures_verified = message_bytes && verify(*transaction, *message_bytes);

    std::vector<solana::AddressLookupTableAccount> loaded;
    for (const auto& lookup : transaction->message.address_table_lookups) {
        auto addresses = tables(lookup.account_key);
        if (!addresses) {
            set_fault(received, TransactionFault::missing_lookup_table,
                      "Transaction loads an address table account that doesn't exist");
            return received;
        }
        // Keeps the order of the message's lookups; the loops below pair the two lists by
        // position.
        loaded.push_back({lookup.account_key, std::move(*addresses)});
    }
    auto instructions = solana::decompile_message(transaction->message, loaded);
    if (!instructions) {
        set_fault(received, TransactionFault::missing_lookup_table, "Transaction address table lookup uses an invalid index");
        return received;
    }
    received.instructions = std::move(*instructions);
    received.account_keys = transaction->message.account_keys;
    // Solana numbers loaded accounts after the static keys: writable ones of all tables first,
    // then read-only ones. Tables A and B with writable 4 and 7 and read-only 1 and 2 append A4,
    // B7, A1, B2.
    for (const bool writable : {true, false}) {
        for (std::size_t t = 0; t < loaded.size(); ++t) {
            const auto& lookup = transaction->message.address_table_lookups[t];
            for (const auto position : writable ? lookup.writable_indexes : lookup.readonly_indexes) {
                received.account_keys.push_back(loaded[t].addresses[position]);
            }
        }
    }
    received.compute_budget = read_compute_budget(received.instructions);

    if (!received.signatures_verified) {
        set_fault(received, TransactionFault::bad_signature, "Transaction signature verification failure");
        return received;
    }
    // The runtime locks the accounts before it looks at the blockhash.
    if (exceeds_account_locks(received.account_keys)) {
        set_fault(received, TransactionFault::too_many_account_locks, "Transaction locked too many accounts");
        return received;
    }
    // Both blockhash failures give the same text, as a node does not tell them apart; only the
    // fault value keeps the difference.
    switch (blockhashes(transaction->message.recent_blockhash)) {
        case BlockhashState::valid: break;
        case BlockhashState::unknown: set_fault(received, TransactionFault::unknown_blockhash, "Blockhash not found"); break;
        case BlockhashState::stale: set_fault(received, TransactionFault::stale_blockhash, "Blockhash not found"); break;
    }
    return received;
}

platform::Bytes zstd_compress(platform::ByteView data) {
    // The bound covers the worst case, so data that does not compress still fits.
    platform::Bytes compressed(ZSTD_compressBound(data.size()));
    const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), data.data(), data.size(), 3);
    // ZSTD_compress returns a size or an error code in the same integer, so this must come before
    // the value is used as a length.
    if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
    compressed.resize(size);
    return compressed;
}

nlohmann::json fault_error(TransactionFault fault) {
    switch (fault) {
        case TransactionFault::undecodable:
        case TransactionFault::too_large: return "SanitizeFailure";
        case TransactionFault::bad_signature: return "SignatureFailure";
        case TransactionFault::unknown_blockhash:
        case TransactionFault::stale_blockhash: return "BlockhashNotFound";
        case TransactionFault::missing_lookup_table: return "AddressLookupTableNotFound";
        case TransactionFault::too_many_account_locks: return "TooManyAccountLocks";
    }
    return "SanitizeFailure";
}

// Past the runtime error, failed() implies a failed instruction, and a failure that is not the
// budget's must carry a code. Whoever fills an Outcome has to keep to that, as both are
// dereferenced unchecked.
nlohmann::json Outcome::error() const {
    if (!failed()) return nullptr;
    if (!runtime_error.is_null()) return runtime_error;
    if (budget_exceeded) {
        return {{"InstructionError", nlohmann::json::array({*failed_instruction, "ComputationalBudgetExceeded"})}};
    }
    return {{"InstructionError", nlohmann::json::array({*failed_instruction, {{"Custom", *code}}})}};
}

// Call it only on a failed outcome. The code is printed in hex: 6011 at instruction 2 reads "Error
// processing Instruction 2: custom program error: 0x177b".
std::string Outcome::failure_message() const {
    if (!runtime_error.is_null()) return runtime_message;
    if (budget_exceeded) return fmt::format("Error processing Instruction {}: Computational budget exceeded", *failed_instruction);
    return fmt::format("Error processing Instruction {}: custom program error: {:#x}", *failed_instruction, *code);
}

std::uint64_t unit_limit(const ReceivedTransaction& transaction) {
    constexpr std::uint64_t kMaxLimit = 1'400'000;
    // An explicit limit replaces the per-instruction grant altogether, even when it is lower.
    if (const auto& limit = transaction.compute_budget.unit_limit) return std::min<std::uint64_t>(*limit, kMaxLimit);
    std::uint64_t granted = 0;
    for (const auto& ix : transaction.instructions) {
        const bool builtin = ix.program_id == solana::kSystemProgramId || ix.program_id == solana::kComputeBudgetProgramId ||
                             ix.program_id == solana::kAddressLookupTableProgramId;
        // One price instruction, one system transfer and two bank instructions give 3,000 + 3,000
        // + 400,000 = 406,000. An eighth instruction of other programs adds nothing, as seven
        // already reach the cap.
        granted += builtin ? 3'000 : 200'000;
    }
    return std::min(granted, kMaxLimit);
}

namespace {

// A scripted consumption above the transaction's limit: the budget runs out in its last
// instruction, which consumes what was left.
void exhaust_budget(Outcome& outcome, const std::vector<solana::Instruction>& instructions, std::uint64_t limit) {
    outcome.units = limit;
    // With no instructions, size() - 1 would wrap to a huge index.
    outcome.failed_instruction = instructions.empty() ? 0 : instructions.size() - 1;
    outcome.code.reset();
    outcome.budget_exceeded = true;
}

}  // namespace

// Settles the units and the failure first, then writes logs to match. An exceeded budget takes
// precedence over a scripted program failure.
Outcome execute(const ReceivedTransaction& transaction, const Execution& execution, std::uint64_t default_units) {
    Outcome outcome;
    const std::uint64_t limit = unit_limit(transaction);
    outcome.units = std::min(execution.units_consumed.value_or(default_units), limit);
    outcome.lands = execution.lands;
    const auto& instructions = transaction.instructions;
    // An absent optional compares less than any number, so only scripted units can exceed the
    // budget. At a limit of 100,000, default units of 150,000 are merely capped, while scripted
    // ones fail the transaction.
    if (execution.units_consumed > limit) {
        exhaust_budget(outcome, instructions, limit);
    } else if (execution.failure) {
        const auto& failure = *execution.failure;
        // Stands when the failing program is not among the instructions: the first one is then
        // blamed.
        std::size_t index = 0;
        // A given index wins over the search, which finds only the program's first instruction and
        // would miss a later one.
        if (failure.instruction_index) {
            index = *failure.instruction_index;
        } else if (auto found = std::ranges::find_if(instructions, [&](const auto& ix) { return ix.program_id == failure.program; });
                   found != instructions.end()) {
            index = static_cast<std::size_t>(found - instructions.begin());
        }
        outcome.failed_instruction = index;
        outcome.code = failure.code;
    }
    // Scripted logs replace the generated ones whole; units and failure stay as settled above.
    if (execution.logs) {
        outcome.logs = *execution.logs;
        return outcome;
    }
    // Nothing runs after a failure: failing at index 1 of 3 logs two instructions. The min keeps
    // the loop inside the list when the failed index lies past its end.
    const std::size_t last = outcome.failed() ? std::min(*outcome.failed_instruction + 1, instructions.size()) : instructions.size();
    for (std::size_t i = 0; i < last; ++i) {
        const auto program = instructions[i].program_id.to_base58();
        outcome.logs.push_back(fmt::format("Program {} invoke [1]", program));
        // Tested before the custom error branch, because an exceeded budget leaves no code to
        // print.
        if (outcome.failed() && i == *outcome.failed_instruction && outcome.budget_exceeded) {
            outcome.logs.push_back(fmt::format("Program {} failed: Computational budget exceeded", program));
        } else if (outcome.failed() && i == *outcome.failed_instruction) {
            outcome.logs.push_back(fmt::format("Program {} failed: custom program error: {:#x}", program, *outcome.code));
        } else {
            outcome.logs.push_back(fmt::format("Program {} success", program));
        }
    }
    return outcome;
}

// FakeNetwork::State uses this twice: land records the account under it and execute refuses a
// request whose account is recorded. Both must see the same account for the same request, so the
// choice depends on the instructions alone.
std::optional<UniqueRequest> unique_request(const ReceivedTransaction& transaction) {
    namespace bank = onchain::halvora_bank;
    // Computed once, on the first call, since they depend only on the instruction names.
    static const auto kRequest = onchain::discriminator(bank::instruction::kRequest);
    static const auto kInvalidate = onchain::discriminator(bank::instruction::InvalidateRequest::kInstructionName);
    const auto starts_with = [](const platform::Bytes& data, const onchain::Discriminator& prefix) {
        // The size test comes first, as instruction data may be shorter than a discriminator.
        return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
    };
    for (std::size_t i = 0; i < transaction.instructions.size(); ++i) {
        const auto& ix = transaction.instructions[i];
        if (ix.program_id != bank::ID) continue;
        // The unique request account's place among the instruction's accounts.
        std::size_t position = 0;
        if (starts_with(ix.data, kRequest)) {
            position = 3;
        } else if (starts_with(ix.data, kInvalidate)) {
            position = 1;
        } else {
            continue;
        }
        // An instruction with too few accounts is passed over and the search goes on, so the first
        // complete match is returned.
        if (position < ix.accounts.size()) return UniqueRequest{i, ix.accounts[position].pubkey};
    }
    return std::nullopt;
}

}  // namespace chain

}  // namespace fakes
