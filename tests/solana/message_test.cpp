/*
 * Checks how instructions become v0 messages and signed transactions, and how wire bytes are read
 * back, against recorded vectors from transactions.json. The compile tests share v0_cases(), and a
 * keypair decoded by keeper() signs their messages. Results are compared first as exact bytes,
 * then by meaning, by turning both messages back into instructions. The remaining tests build
 * small inputs by hand to reach the limits: 256 keys, one-byte table indexes, foreign signers,
 * damaged wire data and the compact-u16 boundaries.
 */
#include <gtest/gtest.h>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"
#include "solana/wire.hpp"
#include "tests/support/transaction_export.hpp"
#include "vectors.hpp"

namespace solana {
namespace {

using test::hex;
using test::key;

// One v0 vector turned into compiler inputs. The raw JSON entry stays beside them because the
// tests read the expected message, signature and transaction from it.
struct Case {
    std::string name;
    Pubkey payer;
    Hash blockhash;
    std::vector<Instruction> instructions;
    std::vector<AddressLookupTableAccount> tables;
    nlohmann::json json;
};

// Loads and parses the vectors anew on each call, keeping their order, which KeysRules needs
// because it picks a case by position.
std::vector<Case> v0_cases() {
    std::vector<Case> cases;
    const auto vectors = test::load_vectors("transactions.json");
    for (const auto& j : vectors["v0"]) {
        // The entry is copied into the case, since the loaded document dies when the function
        // returns. The blockhash is dereferenced without a check, so it has to be valid base58 of
        // a hash.
        Case c{j["name"], key(j["payer"]), *Hash::from_base58(j["recent_blockhash"].get<std::string>()), {}, {}, j};
        for (const auto& ix : j["instructions"]) c.instructions.push_back(test::instruction(ix));
        for (const auto& t : j["tables"]) c.tables.push_back(test::table(t));
        cases.push_back(std::move(c));
    }
    return cases;
}

// The signed transactions, for the web3.js checker (tools/check_solana_tx.js) to decode, resolve
// against their tables and verify once more.
test_support::TransactionExport reference_export("transactions_from_cpp.json");

// Throws on a bad key instead of asserting: gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns one.
Keypair keeper() {
    const auto vectors = test::load_vectors("transactions.json");
    auto kp = Keypair::from_base58(vectors["keeper_keypair_base58"].get<std::string>());
    if (!kp) throw std::runtime_error(kp.error().message);
    return *kp;
}

// A failed compile or signing ends the whole test through ASSERT, so neither that case nor the
// later ones reach the export. A mere byte difference is recorded and the loop goes on.
TEST(CompileV0, MatchesReferenceBytesAndSignature) {
    const Keypair signer = keeper();
    for (const auto& c : v0_cases()) {
        SCOPED_TRACE(c.name);
        auto message = compile_v0_message(c.payer, c.instructions, c.tables, c.blockhash);
        ASSERT_TRUE(message.has_value()) << message.error().message;
        EXPECT_EQ(platform::hex_encode(message->serialize()), c.json["message"].get<std::string>());
        // The size functions must agree with what serialize() really writes, here for the message
        // and below for the whole transaction.
        EXPECT_EQ(message->serialized_size(), message->serialize().size());

        auto tx = VersionedTransaction::sign(*message, signer);
        ASSERT_TRUE(tx.has_value()) << tx.error().message;
        EXPECT_EQ(platform::hex_encode(tx->serialize()), c.json["transaction"].get<std::string>());
        EXPECT_EQ(tx->wire_size(), tx->serialize().size());
        // A recorded signature can be compared at all because Ed25519 is deterministic: the same
        // key and the same message bytes give the same 64 bytes.
        EXPECT_EQ(tx->signatures.at(0).to_base58(), c.json["signature"].get<std::string>());
        EXPECT_TRUE(tx->verify_signatures());
        reference_export.add({{"name", c.name}, {"transaction", platform::base64_encode(tx->serialize())},
                              {"tables", c.json["tables"]}, {"instructions", c.json["instructions"]}});
    }
}

// web3.js orders keys inside each group by first use rather than by bytes; the two messages must
// still say the same thing: same programs, accounts, access rights and data.
TEST(CompileV0, MeansWhatTheReferenceCompilerMeans) {
    for (const auto& c : v0_cases()) {
        SCOPED_TRACE(c.name);
        auto ours = compile_v0_message(c.payer, c.instructions, c.tables, c.blockhash);
        ASSERT_TRUE(ours.has_value());
        auto reference = deserialize_message(hex(c.json["web3_compiled_message"]));
        ASSERT_TRUE(reference.has_value()) << reference.error().message;
        // The header holds only counts, so it must match even though the keys stand in another
        // order inside their groups.
        EXPECT_EQ(ours->header, reference->header);
        EXPECT_EQ(ours->address_table_lookups.size(), reference->address_table_lookups.size());

        // Turning a message back into instructions replaces each index by the key it points to, in
        // the static list or in a table. Key order drops out that way and the two results can be
        // compared directly.
        auto ours_decoded = decompile_message(*ours, c.tables);
        auto reference_decoded = decompile_message(*reference, c.tables);
        ASSERT_TRUE(ours_decoded.has_value()) << ours_decoded.error().message;
        ASSERT_TRUE(reference_decoded.has_value()) << reference_decoded.error().message;
        EXPECT_EQ(*ours_decoded, *reference_decoded);

        // And every account keeps at least the access its instruction asked for.
        ASSERT_EQ(ours_decoded->size(), c.instructions.size());
        for (std::size_t i = 0; i < c.instructions.size(); ++i) {
            const auto& asked = c.instructions[i];
            const auto& got = (*ours_decoded)[i];
            EXPECT_EQ(got.program_id, asked.program_id);
            EXPECT_EQ(got.data, asked.data);
            ASSERT_EQ(got.accounts.size(), asked.accounts.size());
            for (std::size_t a = 0; a < asked.accounts.size(); ++a) {
                EXPECT_EQ(got.accounts[a].pubkey, asked.accounts[a].pubkey);
                // Access is merged over the whole message, so an account may come back with more
                // than it asked for: read-only in one instruction and writable in another gives
                // writable in both. As bools, got >= asked fails only when a requested right was
                // lost.
                EXPECT_GE(got.accounts[a].is_signer, asked.accounts[a].is_signer);
                EXPECT_GE(got.accounts[a].is_writable, asked.accounts[a].is_writable);
            }
        }
    }
}

// Looks at the layout of one large message: who comes first, what must stay static, how the groups
// are sorted and which tables are used.
TEST(CompileV0, KeysRules) {
    const auto cases = v0_cases();
    // The case is chosen by position, so the name is asserted next; reordering the vectors then
    // stops the test here instead of checking the rules on an unsuitable message.
    const auto& swap = cases.at(2);
    ASSERT_EQ(swap.name, "swap with two tables and 30 accounts");
    auto message = compile_v0_message(swap.payer, swap.instructions, swap.tables, swap.blockhash);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->account_keys.front(), swap.payer);
    EXPECT_EQ(message->header.num_required_signatures, 1);
    // Invoked programs stay static even when a table holds them.
    for (const auto& ix : swap.instructions) {
        EXPECT_NE(std::find(message->account_keys.begin(), message->account_keys.end(), ix.program_id),
                  message->account_keys.end());
    }
    // Each group after the payer is in ascending byte order.
    const std::size_t n = message->account_keys.size();
    // Read-only unsigned keys close the list, so subtracting their count gives the end of the
    // writable ones. With 12 keys of which 5 are read-only, the writable range is 1 to 6 and the
    // read-only range 7 to 11. This split is valid only because the payer is the sole signer, as
    // checked above.
    const std::size_t writable_end = n - message->header.num_readonly_unsigned_accounts;
    EXPECT_TRUE(std::is_sorted(message->account_keys.begin() + 1, message->account_keys.begin() + writable_end));
    EXPECT_TRUE(std::is_sorted(message->account_keys.begin() + writable_end, message->account_keys.end()));
    ASSERT_EQ(message->address_table_lookups.size(), 2u);
    // Lookups follow the order of the tables passed in, so the first lookup must name the first
    // table.
    EXPECT_EQ(message->address_table_lookups[0].account_key, swap.tables[0].key);
}

TEST(CompileV0, EmptyTableListUsesNoLookups) {
    const Pubkey payer = key(nlohmann::json("GmaDrppBC7P5ARKV8g3djiwP89vz1jLK23V2GBjuAEGB"));
    // The token program's id serves here only as a transfer destination. It is never invoked, so
    // it counts as an ordinary account beside the compute budget and system programs.
    const std::vector<Instruction> ixs{set_compute_unit_limit(5), system_transfer(payer, kTokenProgramId, 1)};
    auto message = compile_v0_message(payer, ixs, {}, Hash{});
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->address_table_lookups.empty());
    EXPECT_EQ(message->account_keys.size(), 4u);  // payer, destination, two programs
}

// Tests the key limit from both sides, then shows that moving accounts to a table shrinks the
// static list.
TEST(CompileV0, RefusesMoreThan256Keys) {
    const Pubkey payer{};
    // Makes n distinct keys, since equal keys would be merged and the count would fall short. The
    // tag goes in byte 0 and the index, low byte first, in bytes 1 and 2: with tag 1, index 253
    // gives 01 fd 00.
    auto make_keys = [](std::size_t n, std::uint8_t tag) {
        std::vector<AccountMeta> metas;
        for (std::size_t i = 0; i < n; ++i) {
            Pubkey k;
            k.bytes[0] = tag;
            k.bytes[1] = static_cast<std::uint8_t>(i);
            k.bytes[2] = static_cast<std::uint8_t>(i >> 8);
            metas.push_back(AccountMeta::readonly(k));
        }
        return metas;
    };
    // payer + program + 254 accounts = 256 keys: the most a message holds.
    std::vector<Instruction> fits{{kTokenProgramId, make_keys(254, 1), {}}};
    EXPECT_TRUE(compile_v0_message(payer, fits, {}, Hash{}).has_value());
    // One account more: payer + program + 255 accounts = 257 keys, the number the error has to
    // report.
    std::vector<Instruction> too_many{{kTokenProgramId, make_keys(255, 1), {}}};
    auto r = compile_v0_message(payer, too_many, {}, Hash{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to compile v0 message due to: 257 account keys, at most 256 fit a message");

    // With the accounts in a table the same instruction fits: 2 static keys + 255 loaded would
    // still be 257, but 200 loaded is fine.
    AddressLookupTableAccount table{kSystemProgramId, {}};
    // make_keys gives the same keys for the same arguments, so the table holds exactly the
    // accounts that the instruction below names.
    for (const auto& m : make_keys(200, 1)) table.addresses.push_back(m.pubkey);
    std::vector<Instruction> loaded{{kTokenProgramId, make_keys(200, 1), {}}};
    auto ok = compile_v0_message(payer, loaded, std::span(&table, 1), Hash{});
    ASSERT_TRUE(ok.has_value());
    // Only the payer and the invoked program remain static. The 200 accounts are reached through
    // one index byte each, and all are read-only because make_keys marks them so.
    EXPECT_EQ(ok->account_keys.size(), 2u);
    EXPECT_EQ(ok->address_table_lookups.at(0).readonly_indexes.size(), 200u);
}

TEST(CompileV0, FirstOccurrenceInTableAndIndexLimit) {
    const Pubkey payer{};
    Pubkey target;
    target.bytes[0] = 9;
    // The filler key is not used by the instruction, so only the entries overwritten with the
    // target can match. 300 entries make the table longer than a one-byte index can reach.
    AddressLookupTableAccount table{kSystemProgramId, std::vector<Pubkey>(300, kTokenProgramId)};
    table.addresses[3] = target;
    table.addresses[7] = target;
    std::vector<Instruction> ixs{{kToken2022ProgramId, {AccountMeta::writable(target)}, {}}};
    auto message = compile_v0_message(payer, ixs, std::span(&table, 1), Hash{});
    ASSERT_TRUE(message.has_value());
    // The target stands at 3 and at 7; the lookup must use the lower index, and only once.
    EXPECT_EQ(message->address_table_lookups.at(0).writable_indexes, (std::vector<std::uint8_t>{3}));

    // Both early copies are removed so that entry 280 is the only match. An index byte ends at
    // 255, and the compiler must refuse rather than cut 280 down to 24.
    table.addresses[3] = table.addresses[7] = kTokenProgramId;
    table.addresses[280] = target;  // beyond what one index byte can address
    auto r = compile_v0_message(payer, ixs, std::span(&table, 1), Hash{});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("index 280"), std::string::npos);
}

// One keypair can sign only a message whose sole required signer is its own key. The first half
// breaks this with another payer, the second with an additional signer.
TEST(Transaction, SignRefusesOtherSigners) {
    const Keypair signer = keeper();
    const std::vector<Instruction> ixs{set_compute_unit_limit(5)};
    auto other_payer = compile_v0_message(kTokenProgramId, ixs, {}, Hash{});
    ASSERT_TRUE(other_payer.has_value());
    auto r = VersionedTransaction::sign(*other_payer, signer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to sign transaction due to: keypair-pubkey mismatch");

    // The true flag makes the account a signer. The payer is the right key this time, but the
    // message now needs two signatures and one keypair can supply just one.
    const std::vector<Instruction> two{{kTokenProgramId, {AccountMeta::readonly(kSystemProgramId, true)}, {}}};
    auto two_signers = compile_v0_message(signer.pubkey(), two, {}, Hash{});
    ASSERT_TRUE(two_signers.has_value());
    EXPECT_FALSE(VersionedTransaction::sign(*two_signers, signer).has_value());
}

// Reads transactions produced by the reference and writes them again. Equal bytes after the round
// trip show that nothing was lost or normalised on the way.
TEST(Transaction, ReadsReferenceV0AndLegacyWireForms) {
    const auto vectors = test::load_vectors("transactions.json");
    for (const auto& c : vectors["v0"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const platform::Bytes wire = hex(c["transaction"]);
        auto tx = VersionedTransaction::deserialize(wire);
        ASSERT_TRUE(tx.has_value()) << tx.error().message;
        EXPECT_EQ(tx->message.version, MessageVersion::V0);
        EXPECT_EQ(tx->signatures.at(0).to_base58(), c["signature"].get<std::string>());
        EXPECT_TRUE(tx->verify_signatures());
        EXPECT_EQ(tx->serialize(), wire);
    }
    const auto& legacy = vectors["legacy"];
    const platform::Bytes wire = hex(legacy["transaction"]);
    auto tx = VersionedTransaction::deserialize(wire);
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    EXPECT_EQ(tx->message.version, MessageVersion::Legacy);
    EXPECT_TRUE(tx->message.address_table_lookups.empty());
    EXPECT_EQ(tx->signatures.at(0).to_base58(), legacy["signature"].get<std::string>());
    // The vector lists the header counts in wire order: required signatures, read-only signed,
    // read-only unsigned.
    EXPECT_EQ(tx->message.header.num_required_signatures, legacy["header"][0]);
    EXPECT_EQ(tx->message.header.num_readonly_signed_accounts, legacy["header"][1]);
    EXPECT_EQ(tx->message.header.num_readonly_unsigned_accounts, legacy["header"][2]);
    ASSERT_EQ(tx->message.account_keys.size(), legacy["account_keys"].size());
    for (std::size_t i = 0; i < tx->message.account_keys.size(); ++i) {
        EXPECT_EQ(tx->message.account_keys[i], key(legacy["account_keys"][i]));
    }
    for (std::size_t i = 0; i < tx->message.instructions.size(); ++i) {
        // A program index can be looked up in account_keys directly, since a legacy message has no
        // table lookups and all its keys are in that list.
        EXPECT_EQ(tx->message.account_keys[tx->message.instructions[i].program_id_index], key(legacy["program_ids"][i]));
    }
    EXPECT_TRUE(tx->verify_signatures());
    EXPECT_EQ(tx->serialize(), wire);
    EXPECT_EQ(tx->wire_size(), wire.size());
}

TEST(Transaction, RefusesMalformedWireForms) {
    const auto vectors = test::load_vectors("transactions.json");
    const platform::Bytes good = hex(vectors["v0"][0]["transaction"]);
    // The expected text is a fragment searched for inside the error, not the whole message.
    struct Bad {
        const char* name;
        platform::Bytes wire;
        const char* expect;
    };
    // Each change is made to a fresh copy of the good transaction, so a case carries its own
    // damage and nothing from the others.
    auto with = [&](auto change) {
        platform::Bytes w = good;
        change(w);
        return w;
    };
    // Offsets assume one signature: 1 count byte + 64 signature bytes puts the version byte at 65.
    // There 0x81 is the version flag 0x80 plus version 1. The last case puts 0x81 in front and
    // overwrites the old count with 0x00; 81 00 still means 1, but takes two bytes where one is
    // enough.
    const std::vector<Bad> cases{
        {"empty", {}, "unexpected end of data reading signature count"},
        {"truncated", platform::Bytes(good.begin(), good.end() - 1), "unexpected end of data"},
        {"trailing byte", with([](auto& w) { w.push_back(0); }), "1 trailing bytes"},
        {"version 1", with([](auto& w) { w[65] = 0x81; }), "unsupported message version 1"},
        {"non-canonical count", with([](auto& w) { w.insert(w.begin(), 0x81); w[1] = 0x00; }), "non-canonical compact-u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = VersionedTransaction::deserialize(c.wire);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(r.error().message.rfind("Failed to read transaction due to: ", 0), 0u);
    }
}

TEST(Transaction, TamperedSignatureDoesNotVerify) {
    const auto vectors = test::load_vectors("transactions.json");
    auto tx = VersionedTransaction::deserialize(hex(vectors["v0"][2]["transaction"]));
    ASSERT_TRUE(tx.has_value());
    // The signature bytes stay as they were read; one bit of the last instruction's data changes
    // instead. The signature covers the message bytes, data included, so verification has to fail.
    // The vector's last instruction must carry data for back() to be valid.
    tx->message.instructions.back().data.back() ^= 1;
    EXPECT_FALSE(tx->verify_signatures());
}

// Compact-u16 stores 7 bits per byte, lowest first, with the high bit set while more bytes follow.
// The table sits on both sides of each length change: 0x7f to 0x80 and 0x3fff to 0x4000.
TEST(CompactU16, EncodesAndReadsBack) {
    // For example ff ff 03 reads as 127 + (127 << 7) + (3 << 14) = 127 + 16256 + 49152 = 65535.
    const std::vector<std::pair<std::uint16_t, platform::Bytes>> table{
        {0, {0x00}}, {0x7f, {0x7f}}, {0x80, {0x80, 0x01}}, {0x3fff, {0xff, 0x7f}},
        {0x4000, {0x80, 0x80, 0x01}}, {0xffff, {0xff, 0xff, 0x03}},
    };
    for (const auto& [value, bytes] : table) {
        platform::Bytes out;
        append_compact_u16(out, value);
        EXPECT_EQ(out, bytes) << value;
        EXPECT_EQ(compact_u16_size(value), bytes.size());
        WireReader in(bytes);
        EXPECT_EQ(in.compact_u16("v"), value);
    }
    // Four kinds of refusal: 80 promises a byte that never comes, 80 00 and 80 80 00 spell zero
    // with superfluous bytes, and ff ff 04 is 127 + 16256 + 65536 = 81919, which does not fit 16
    // bits.
    for (const platform::Bytes& bad : {platform::Bytes{0x80}, platform::Bytes{0x80, 0x00}, platform::Bytes{0xff, 0xff, 0x04},
                                       platform::Bytes{0x80, 0x80, 0x00}}) {
        WireReader in(bad);
        EXPECT_FALSE(in.compact_u16("v").has_value()) << platform::hex_encode(bad);
    }
}

}  // namespace
}  // namespace solana
