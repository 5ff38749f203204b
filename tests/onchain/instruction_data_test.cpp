/*
 * Compares the encoded instruction data of the bank and implementation programs with hex text
 * spelled out field by field, so a change in field order, width or length prefix shows up as a
 * difference. Tests fill a record, encode it and compare its hex, its size or a slice at a known
 * offset. The expected layout is an 8-byte discriminator followed by the fields, with integers
 * little-endian, a 32-bit count before each list and a one-byte tag before each optional. Encoding
 * a bank record can fail, so its result is checked before it is read; the request, sweep and
 * implementation encoders give their bytes directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "platform/codec.hpp"

namespace {

namespace bank = onchain::halvora_bank::instruction;
namespace impl = onchain::halvora_implementation_1::instruction;

std::string hex(platform::ByteView bytes) { return platform::hex_encode(bytes); }

// `count` copies of the byte written as two hex digits, e.g. rep("11", 32).
std::string rep(const std::string& byte_hex, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += byte_hex;
    return out;
}

// Fills a fixed-size field with one repeated byte. Giving neighbouring fields different bytes
// makes a swapped or shortened field visible in the hex.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
    std::array<std::uint8_t, N> out{};
    out.fill(value);
    return out;
}

solana::Pubkey key_of(std::uint8_t value) { return solana::Pubkey{filled<32>(value)}; }

// Each hash repeats a byte one higher than the last, so hashes(2, 0xa0) gives 32 bytes of a0 and
// then 32 of a1. A lost or reordered hash therefore changes the output. The cast wraps past 0xff,
// which the counts used here don't reach.
std::vector<onchain::Hash32> hashes(std::size_t count, std::uint8_t first) {
    std::vector<onchain::Hash32> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(filled<32>(static_cast<std::uint8_t>(first + i)));
    return out;
}

// Expected discriminators were computed outside this code base, one per name, with
//   printf 'global:<name>' | sha256sum
// and keeping the first 16 hex digits.
TEST(Discriminator, MatchesIndependentlyComputedDigests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"request", "2e65430b4c890cad"},
        {"sweep", "2817eaaf0e3d9ab1"},
        {"create_or_append_request_buffer", "b80cf053d51e1514"},
        {"create_or_append_merkle_proof_buffer", "5c36ec329611b0a4"},
        {"invalidate_request", "207e797a2ac125be"},
        {"update_merkle_root_state", "0de991853fd4c7c4"},
        {"initiate_flash_fill", "8fcd03bfa2d7f531"},
        {"initiate_delegate_fill", "cb4555e7de493168"},
        {"withdraw", "b712469c946da122"},
    };
    // Eight bytes of the digest are kept, hence the 16 hex digits. Renaming an instruction changes
    // its digest, and the program would no longer recognise the call.
    for (const auto& [name, expected] : cases) EXPECT_EQ(hex(onchain::discriminator(name)), expected) << name;

    // The records name the instructions they belong to.
    EXPECT_EQ(bank::CreateOrAppendRequestBuffer::kInstructionName, "create_or_append_request_buffer");
    EXPECT_EQ(bank::CreateOrAppendMerkleProofBuffer::kInstructionName, "create_or_append_merkle_proof_buffer");
    EXPECT_EQ(bank::InvalidateRequest::kInstructionName, "invalidate_request");
    EXPECT_EQ(bank::UpdateMerkleRootState::kInstructionName, "update_merkle_root_state");
    EXPECT_EQ(impl::InitiateFlashFill::kInstructionName, "initiate_flash_fill");
    EXPECT_EQ(impl::InitiateDelegateFill::kInstructionName, "initiate_delegate_fill");
    EXPECT_EQ(impl::Withdraw::kInstructionName, "withdraw");
}

// The adjacent string literals are joined by the compiler; the gaps only mark where one field ends
// and the next begins.
TEST(BankInstructionData, RequestAndSweepCarryTheirArgumentsDirectly) {
    EXPECT_EQ(hex(bank::request_instruction_data()), "2e65430b4c890cad");
    EXPECT_EQ(hex(bank::sweep_instruction_data(3)), "2817eaaf0e3d9ab1" "0300000000000000");
    // Eight different bytes show the byte order in full, which the small value above cannot do.
    EXPECT_EQ(hex(bank::sweep_instruction_data(0x0102030405060708)), "2817eaaf0e3d9ab1" "0807060504030201");
}

// Only the hash count, the start index and the request data vary; the other fields are the same in
// each chunk. The totals are not checked against the chunk: the later chunk below starts at 24
// with 24 hashes although the total is 25, and it still has to encode.
bank::CreateOrAppendRequestBuffer request_buffer_chunk(std::size_t hash_count, std::uint32_t chunk_start,
                                                       platform::Bytes request_data) {
    bank::CreateOrAppendRequestBuffer record;
    record.request_seed = filled<32>(0x11);
    record.total_proof_hashes = 25;
    record.request_data_length = 3;
    record.request_account = key_of(0x22);
    // 258 is 0x0102, so its two low bytes differ and encode as 02 01. A byte-order mistake would
    // be visible.
    record.valid_till = 258;
    record.epoch = 7;
    record.leaf_index = 9;
    record.aggregated_public_key = filled<64>(0x33);
    record.aggregated_signature = filled<32>(0x44);
    record.chunk_start_index = chunk_start;
    record.proof_hashes = hashes(hash_count, 0xa0);
    record.request_data = std::move(request_data);
    return record;
}

TEST(BankInstructionData, RequestBufferChunksLayFieldsOutInOrder) {
    const auto first = bank::instruction_data(request_buffer_chunk(2, 0, {1, 2, 3}));
    ASSERT_TRUE(first);
    // The total of 25 proof hashes appears as 19000000, and the count of hashes in this chunk
    // comes later as 02000000. Four zero bytes stand between the last hash and the count of
    // request data bytes.
    const std::string expected_first = "b80cf053d51e1514" + rep("11", 32) + "19000000" "03000000" + rep("22", 32) +
                                       "0201000000000000" "0700000000000000" "09000000" + rep("33", 64) +
                                       rep("44", 32) + "00000000" "02000000" + rep("a0", 32) + rep("a1", 32) +
                                       "00000000" "03000000" "010203";
    EXPECT_EQ(hex(*first), expected_first);
    // The fixed part is 8 + 32 + 4 + 4 + 32 + 8 + 8 + 4 + 64 + 32 = 196 bytes up to the start
    // index, then 4 for the index, 4 for the hash count and 8 ahead of the request data, 212 in
    // total. Two hashes and three data bytes bring it to 279.
    EXPECT_EQ(first->size(), 212u + 2 * 32 + 3);

    // A full later chunk: 24 hashes, an empty request-data list.
    const auto later = bank::instruction_data(request_buffer_chunk(24, 24, {}));
    ASSERT_TRUE(later);
    // 212 fixed bytes and 24 hashes of 32 bytes make 980. The offsets 196 and 200 below follow
    // from the same sum and move if a field before them changes size.
    ASSERT_EQ(later->size(), 980u);
    EXPECT_EQ(hex(platform::ByteView(*later).subspan(196, 4)), "18000000");  // first-hash index 24
    EXPECT_EQ(hex(platform::ByteView(*later).subspan(200, 4)), "18000000");  // 24 hashes follow
    EXPECT_EQ(hex(platform::ByteView(*later).last(8)), "00000000" "00000000");
}

// This record has no signature and no request data, so its hash list is the last field. The total
// 57 encodes as 39000000 and the start index 28 as 1c000000.
TEST(BankInstructionData, MerkleProofBufferChunk) {
    bank::CreateOrAppendMerkleProofBuffer record;
    record.merkle_proof_seed = filled<32>(0x55);
    record.total_proof_hashes = 57;
    record.epoch = 1;
    record.leaf_index = 2;
    record.aggregated_public_key = filled<64>(0x66);
    record.chunk_start_index = 28;
    record.proof_hashes = hashes(1, 0xb0);
    const auto small = bank::instruction_data(record);
    ASSERT_TRUE(small);
    EXPECT_EQ(hex(*small), "5c36ec329611b0a4" + rep("55", 32) + "39000000" "0100000000000000" "02000000" +
                               rep("66", 64) + "1c000000" "01000000" + rep("b0", 32));

    // Reuses the record with only the start index and the hashes replaced, so the other fields
    // keep the values set above.
    record.chunk_start_index = 0;
    record.proof_hashes = hashes(28, 0x01);
    const auto full = bank::instruction_data(record);
    ASSERT_TRUE(full);
    // The fields before the start index take 8 + 32 + 4 + 8 + 4 + 64 = 120 bytes; the index and
    // the count bring that to 128, and 28 hashes add 896. The slice at offset 120 reads the index
    // and the count.
    EXPECT_EQ(full->size(), 1024u);
    EXPECT_EQ(hex(platform::ByteView(*full).subspan(120, 8)), "00000000" "1c000000");
}

// The optionals are written in the order hashes, leaf index, epoch, public key. The leaf index
// comes before the epoch here, the reverse of the two buffer records.
TEST(BankInstructionData, InvalidateRequestWithOptionalsAbsentAndPresent) {
    bank::InvalidateRequest record;
    record.request_account = key_of(0x22);
    record.valid_till = 258;
    record.aggregated_signature = filled<32>(0x44);
    const auto absent = bank::instruction_data(record);
    ASSERT_TRUE(absent);
    EXPECT_EQ(hex(*absent),
              "207e797a2ac125be" + rep("22", 32) + "0201000000000000" + rep("44", 32) + "00" "00" "00" "00");
    // Discriminator 8, account 32, valid_till 8 and signature 32 make 80 bytes, and each of the
    // four absent optionals adds a single zero tag.
    EXPECT_EQ(absent->size(), 84u);

    record.proof_hashes = hashes(1, 0xc0);
    record.leaf_index = 5;
    record.epoch = 6;
    record.aggregated_public_key = filled<64>(0x77);
    const auto present = bank::instruction_data(record);
    ASSERT_TRUE(present);
    EXPECT_EQ(hex(*present), "207e797a2ac125be" + rep("22", 32) + "0201000000000000" + rep("44", 32) +
                                 "01" "01000000" + rep("c0", 32) + "01" "05000000" + "01" "0600000000000000" +
                                 "01" + rep("77", 64));

    // A present but empty list still writes its tag and a zero count.
    bank::InvalidateRequest with_empty_list;
    // Creates the list without putting anything in it, which is different from leaving it unset:
    // unset writes only 00, while this writes 01 and then a count of 0.
    with_empty_list.proof_hashes.emplace();
    const auto empty_list = bank::instruction_data(with_empty_list);
    ASSERT_TRUE(empty_list);
    EXPECT_EQ(hex(platform::ByteView(*empty_list).subspan(80)), "01" "00000000" "00" "00" "00");
}

// Has three optionals and no valid_till: 8 + 8 + 32 + 32 = 80 bytes come first, and three absent
// tags make 83. The slice taken further down at offset 80 therefore starts at the first tag.
TEST(BankInstructionData, UpdateMerkleRootState) {
    bank::UpdateMerkleRootState record;
    record.epoch = 1;
    record.merkle_root = filled<32>(0x88);
    record.aggregated_signature = filled<32>(0x99);
    const auto absent = bank::instruction_data(record);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->size(), 83u);
    EXPECT_EQ(hex(*absent), "0de991853fd4c7c4" "0100000000000000" + rep("88", 32) + rep("99", 32) + "00" "00" "00");

    record.proof_hashes = hashes(2, 0xd0);
    // The largest 32-bit value has to encode as an ordinary index, since absence is shown by the
    // tag and not by a reserved number.
    record.leaf_index = 0xffffffff;
    record.aggregated_public_key = filled<64>(0xee);
    const auto present = bank::instruction_data(record);
    ASSERT_TRUE(present);
    EXPECT_EQ(hex(platform::ByteView(*present).subspan(80)),
              "01" "02000000" + rep("d0", 32) + rep("d1", 32) + "01" "ffffffff" + "01" + rep("ee", 64));
}

// Tests the boundary on both sides: 2^32 - 1 still fits the 32-bit count, and 2^32 has to be
// refused instead of wrapping to 0. The shift needs a 64-bit size_t.
TEST(Encoding, ListCountsAboveU32FailAsInvalidInput) {
    platform::Bytes out;
    ASSERT_TRUE(onchain::wire::write_length(out, std::numeric_limits<std::uint32_t>::max()));
    EXPECT_EQ(hex(out), "ffffffff");

    // Emptied first so that the last check proves the refused call wrote nothing.
    out.clear();
    const auto too_long = onchain::wire::write_length(out, std::size_t{1} << 32);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "invalid input");
    EXPECT_TRUE(out.empty());
}

// Both fills carry the same arguments and differ only in the discriminator. 1000 is 0x03e8 and 990
// is 0x03de, so they encode as e803 and de03 followed by zeros, and the size is 8 + 8 + 8 + 32 =
// 56.
TEST(ImplementationInstructionData, FillsCarryLow64BitsOfEachAmount) {
    const auto request_account = key_of(0xab);
    const impl::InitiateFlashFill flash{1000, 990, request_account};
    const impl::InitiateDelegateFill delegate{1000, 990, request_account};
    const std::string arguments = "e803000000000000" "de03000000000000" + rep("ab", 32);
    EXPECT_EQ(hex(impl::instruction_data(flash)), "8fcd03bfa2d7f531" + arguments);
    EXPECT_EQ(hex(impl::instruction_data(delegate)), "cb4555e7de493168" + arguments);
    EXPECT_EQ(impl::instruction_data(flash).size(), 56u);

    // 2^64 + 5 and 2^200 + 2^64 - 1: only bytes 0..8 reach the instruction.
    onchain::AlignedU256 big;
    // The bytes are little-endian, so index 8 stands for 2^64 and index 25 for 2^200. Both lie
    // above the low eight bytes.
    big.bytes[0] = 5;
    big.bytes[8] = 1;
    onchain::AlignedU256 bigger;
    for (int i = 0; i < 8; ++i) bigger.bytes[i] = 0xff;
    bigger.bytes[25] = 1;
    // The narrowing happens here, before the record is encoded. low_u64 reduces the amount modulo
    // 2^64 without an error, so 2^64 + 5 arrives as 5, and a caller that cares about larger
    // amounts has to check beforehand.
    const impl::InitiateFlashFill wrapped{big.low_u64(), bigger.low_u64(), request_account};
    EXPECT_EQ(hex(impl::instruction_data(wrapped)),
              "8fcd03bfa2d7f531" "0500000000000000" "ffffffffffffffff" + rep("ab", 32));
}

// Unlike the fills, the amount keeps its full width: 8 + 32 + 32 = 72 bytes.
TEST(ImplementationInstructionData, WithdrawCarriesAll256Bits) {
    onchain::AlignedU256 amount;
    // Byte i holds i + 1, running from 01 to 20 in hex. As the 32 values all differ, a swap within
    // or between the 64-bit words would show.
    for (std::size_t i = 0; i < amount.bytes.size(); ++i) amount.bytes[i] = static_cast<std::uint8_t>(i + 1);
    const impl::Withdraw withdraw{onchain::U256::from(amount), key_of(0xcd)};
    const auto data = impl::instruction_data(withdraw);
    EXPECT_EQ(hex(data), "b712469c946da122"
                         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20" +
                             rep("cd", 32));
    EXPECT_EQ(data.size(), 72u);
}

// Covers the conversion between the byte form and the form made of four 64-bit words, using the
// lowest byte and the highest.
TEST(U256, ConvertsFromLittleEndianBytesUnchanged) {
    onchain::AlignedU256 one;
    one.bytes[0] = 1;
    EXPECT_EQ(onchain::U256::from(one), onchain::U256::from_u64(1));

    onchain::AlignedU256 two_pow_248;
    two_pow_248.bytes[31] = 1;
    const auto converted = onchain::U256::from(two_pow_248);
    // The words are ordered lowest first. Byte 31 is the top byte of the last word, which starts
    // at bit 192, so 2^248 becomes bit 248 - 192 = 56 of that word and the other three stay zero.
    EXPECT_EQ(converted, (onchain::U256{{0, 0, 0, std::uint64_t{1} << 56}}));
    EXPECT_EQ(converted.low_u64(), 0u);
    EXPECT_EQ(converted.to_le_bytes(), two_pow_248.bytes);
}

}  // namespace
