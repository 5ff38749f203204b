/*
 * Checks the decoders that turn Solana account bytes and RPC JSON into typed values: lookup
 * tables, classic and Token-2022 mints, zstd data, encoded account data and transaction errors.
 * The layout tests compare decoded fields with reference vectors, then damage a good byte string
 * in one place per case and compare the exact error text. The Token-2022 tests share a fixture
 * with a plain mint and one with extensions. A small compression helper makes the input for the
 * zstd tests and for the compressed account encoding.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include "platform/codec.hpp"
#include "solana/lookup_table.hpp"
#include "solana/rpc_client.hpp"
#include "solana/token_mint.hpp"
#include "solana/transaction_error.hpp"
#include "solana/zstd.hpp"
#include "vectors.hpp"

namespace solana {
namespace {

using test::hex;
using test::key;

// A JSON null in the vectors stands for an authority that is not set.
std::optional<Pubkey> optional_key(const nlohmann::json& j) {
    if (j.is_null()) return std::nullopt;
    return key(j);
}

TEST(LookupTable, DecodesReferenceLayouts) {
    const auto vectors = test::load_vectors("lookup_tables.json");
    for (const auto& c : vectors) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto table = decode_address_lookup_table(hex(c["data"]));
        ASSERT_TRUE(table.has_value()) << table.error().message;
        // The vectors keep 64-bit numbers as decimal strings, and stoull reads the full unsigned
        // range without rounding.
        EXPECT_EQ(table->deactivation_slot, std::stoull(c["deactivation_slot"].get<std::string>()));
        EXPECT_EQ(table->last_extended_slot, std::stoull(c["last_extended_slot"].get<std::string>()));
        EXPECT_EQ(table->last_extended_slot_start_index, c["last_extended_slot_start_index"].get<int>());
        EXPECT_EQ(table->authority, optional_key(c["authority"]));
        // The sizes must match before the loop, which indexes both lists by the decoded count.
        ASSERT_EQ(table->addresses.size(), c["addresses"].size());
        for (std::size_t i = 0; i < table->addresses.size(); ++i) EXPECT_EQ(table->addresses[i], key(c["addresses"][i]));
    }
}

TEST(LookupTable, RefusesMalformedData) {
    const platform::Bytes good = hex(test::load_vectors("lookup_tables.json")[0]["data"]);
    // Each call changes a fresh copy of the good table, so the damage of one case never reaches
    // the next.
    auto with = [&](auto change) {
        platform::Bytes data = good;
        change(data);
        return data;
    };
    // Byte 0 begins the state, where only 1 is an initialized table. The authority's option tag is
    // at 21, after a 4-byte state, two 8-byte slots and the 1-byte start index. The good table
    // holds five addresses, so one more byte gives 5 * 32 + 1 = 161.
    const std::vector<std::pair<platform::Bytes, std::string>> cases{
        {platform::Bytes(good.begin(), good.begin() + 55), "55 bytes, shorter than the 56-byte header"},
        {with([](auto& d) { d[0] = 0; }), "the table is not initialized"},
        {with([](auto& d) { d[0] = 2; }), "unknown program state 2"},
        {with([](auto& d) { d[21] = 2; }), "invalid authority option tag 2"},
        {with([](auto& d) { d.push_back(7); }), "161 address bytes, not a multiple of 32"},
    };
    for (const auto& [data, cause] : cases) {
        auto r = decode_address_lookup_table(data);
        ASSERT_FALSE(r.has_value()) << cause;
        EXPECT_EQ(r.error().message, "Failed to decode address lookup table due to: " + cause);
    }
}

TEST(TokenMint, DecodesReferenceMints) {
    for (const auto& c : test::load_vectors("mints.json")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const platform::Bytes data = hex(c["data"]);
        // The owning program selects the decoder. Both branches fill the same base, so the checks
        // after them serve both kinds of mint, while a fee can come only from the Token-2022
        // branch.
        const bool classic = key(c["program"]) == key(nlohmann::json("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"));
        Mint base;
        std::optional<TransferFeeConfig> fee;
        if (classic) {
            auto mint = decode_token_mint(data);
            ASSERT_TRUE(mint.has_value()) << mint.error().message;
            base = *mint;
        } else {
            auto mint = decode_token_2022_mint(data);
            ASSERT_TRUE(mint.has_value()) << mint.error().message;
            base = mint->base;
            fee = mint->transfer_fee_config();
        }
        EXPECT_EQ(base.mint_authority, optional_key(c["mint_authority"]));
        EXPECT_EQ(base.freeze_authority, optional_key(c["freeze_authority"]));
        EXPECT_EQ(base.supply, std::stoull(c["supply"].get<std::string>()));
        EXPECT_EQ(base.decimals, c["decimals"].get<int>());
        EXPECT_TRUE(base.is_initialized);

        const auto& expected = c["transfer_fee_config"];
        // An ASSERT, because a fee found where the vector has null would make the lines below read
        // fields of a null value.
        ASSERT_EQ(fee.has_value(), !expected.is_null());
        if (!fee) continue;
        EXPECT_EQ(fee->transfer_fee_config_authority, key(expected["transfer_fee_config_authority"]));
        EXPECT_EQ(fee->withdraw_withheld_authority, key(expected["withdraw_withheld_authority"]));
        EXPECT_EQ(fee->withheld_amount, std::stoull(expected["withheld_amount"].get<std::string>()));
        // A fee in the vectors is a triple: epoch, maximum fee, basis points. The first two are
        // strings because they are 64-bit.
        auto same = [](const TransferFee& got, const nlohmann::json& want) {
            EXPECT_EQ(got.epoch, std::stoull(want[0].get<std::string>()));
            EXPECT_EQ(got.maximum_fee, std::stoull(want[1].get<std::string>()));
            EXPECT_EQ(got.transfer_fee_basis_points, want[2].get<int>());
        };
        same(fee->older_transfer_fee, expected["older_transfer_fee"]);
        same(fee->newer_transfer_fee, expected["newer_transfer_fee"]);
    }
}

// The test framework builds a new fixture for each test, so a test may alter these bytes freely.
// The vectors must stay declared first, since members are initialized in declaration order and the
// two byte strings read from them.
class Token2022Layout : public ::testing::Test {
protected:
    nlohmann::json vectors = test::load_vectors("mints.json");
    platform::Bytes base = hex(vectors[0]["data"]);                 // 82-byte mint
    platform::Bytes with_fee_second = hex(vectors[2]["data"]);      // close authority, then transfer fee
    // A mint with extensions is padded to the size of a token account and followed by one
    // account-type byte. The extension entries begin right after that byte.
    static constexpr std::size_t kTlvStart = kTokenAccountSize + 1;
    // An entry has a 2-byte type and a 2-byte length before its value; 4 + 32 skips the
    // close-authority entry with its 32-byte key.
    static constexpr std::size_t kFeeEntry = kTlvStart + 4 + 32;    // after the close-authority entry
};

TEST_F(Token2022Layout, RefusesWhatIsNotAMint) {
    auto with = [](platform::Bytes data, auto change) {
        change(data);
        return data;
    };
    // The all-zero multisig-sized account is also not initialized, so its message shows that the
    // length is judged first. Byte 45 is the initialized flag, after a 36-byte optional authority,
    // the 8-byte supply and the decimals. Byte 100 lies in the padding between the 82-byte mint
    // and the account type.
    const std::vector<std::pair<platform::Bytes, std::string>> cases{
        {platform::Bytes(base.begin(), base.end() - 1), "81 bytes, fewer than 82"},
        {platform::Bytes(kMultisigSize, 0), "the account is a multisig"},
        {with(base, [](auto& d) { d[45] = 0; }), "the mint is not initialized"},
        {with(base, [](auto& d) { d[0] = 2; }), "invalid option tag 2 of mint authority"},
        {platform::Bytes(with_fee_second.begin(), with_fee_second.begin() + kTokenAccountSize), "extension data without an account type"},
        {with(with_fee_second, [](auto& d) { d[100] = 1; }), "non-zero padding before the account type"},
        {with(with_fee_second, [](auto& d) { d[kTokenAccountSize] = 2; }), "account type 2 is not a mint"},
    };
    for (const auto& [data, cause] : cases) {
        auto r = decode_token_2022_mint(data);
        ASSERT_FALSE(r.has_value()) << cause;
        EXPECT_EQ(r.error().message, "Failed to decode Token-2022 mint due to: " + cause);
    }
    EXPECT_FALSE(decode_token_mint(with_fee_second).has_value());  // the classic program has no extensions
}

TEST_F(Token2022Layout, ExtensionWalkStopsAtBrokenOrUninitializedEntries) {
    // Guards the offset: if the vector's entries were laid out differently, the edits below would
    // hit other bytes and prove nothing.
    ASSERT_EQ(with_fee_second[kFeeEntry], kExtensionTransferFeeConfig);
    // A broken extension list must not make the mint itself fail: decoding still succeeds and only
    // the fee is absent. EXPECT is used since ASSERT cannot stand in a lambda that returns a
    // value.
    auto fee_of = [](const platform::Bytes& data) {
        auto mint = decode_token_2022_mint(data);
        EXPECT_TRUE(mint.has_value()) << mint.error().message;
        return mint ? mint->transfer_fee_config() : std::nullopt;
    };
    EXPECT_TRUE(fee_of(with_fee_second).has_value());

    platform::Bytes truncated(with_fee_second.begin(), with_fee_second.end() - 1);
    EXPECT_FALSE(fee_of(truncated).has_value());  // the entry runs past the end

    platform::Bytes uninitialized = with_fee_second;
    uninitialized[kTlvStart] = 0;  // first entry uninitialized: nothing after it counts
    EXPECT_FALSE(fee_of(uninitialized).has_value());

    platform::Bytes wrong_length = with_fee_second;
    // This is the low byte of the entry's length, normally 108. Removing the last data byte as
    // well makes the shorter entry end exactly at the end of the data, so its length is the only
    // reason for refusing it.
    wrong_length[kFeeEntry + 2] = 107;  // a 107-byte transfer-fee value is not the extension
    wrong_length.pop_back();
    EXPECT_FALSE(fee_of(wrong_length).has_value());

    // Padding and an account type with no entries after them are a valid mint without a fee.
    platform::Bytes empty_list = base;
    empty_list.resize(kTokenAccountSize, 0);
    empty_list.push_back(kAccountTypeMint);
    EXPECT_FALSE(fee_of(empty_list).has_value());
}

platform::Bytes compress(const platform::Bytes& plain) {
    // ZSTD_compressBound is the largest size the output can need, so one call is enough. The
    // buffer is then cut to the bytes really written, because leftover bytes would be read as
    // another frame.
    platform::Bytes out(ZSTD_compressBound(plain.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

TEST(Zstd, DecompressesWithinTheCap) {
    // 300000 bytes are more than the 128 KiB a single zstd block can hold, so the frame has
    // several blocks.
    platform::Bytes plain(300000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 % 251);
    EXPECT_EQ(zstd_decompress(compress(plain)), plain);
    EXPECT_EQ(zstd_decompress(compress(plain), plain.size()), plain);  // exactly at the cap
    // Compressing nothing still gives a frame with a header, and it decodes to empty output. Input
    // of no bytes at all is an error, as the next test shows.
    EXPECT_EQ(zstd_decompress(compress({})), platform::Bytes{});

    platform::Bytes two = compress({1, 2, 3});
    const platform::Bytes second = compress({4, 5});
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(zstd_decompress(two), (platform::Bytes{1, 2, 3, 4, 5}));  // consecutive frames
}

TEST(Zstd, RefusesOversizedTruncatedAndInvalidInput) {
    const platform::Bytes zeros(kMaxAccountDataSize + 1, 0);
    const platform::Bytes bomb = compress(zeros);
    // A few kilobytes expand past the limit, so the size of the input says nothing and the cap has
    // to be applied to the output.
    ASSERT_LT(bomb.size(), 4096u);
    auto big = zstd_decompress(bomb);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, "Failed to decompress zstd data due to: output larger than 10485760 bytes");
    // A cap given by the caller works the same way: 101 bytes against 100 is one too many.
    EXPECT_FALSE(zstd_decompress(compress(platform::Bytes(101, 1)), 100).has_value());

    platform::Bytes frame = compress(platform::Bytes(5000, 9));
    // Without its last byte the frame never completes, and that must be an error, not a shorter
    // result.
    frame.pop_back();
    auto truncated = zstd_decompress(frame);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().message, "Failed to decompress zstd data due to: truncated input");
    EXPECT_FALSE(zstd_decompress(platform::as_bytes("not zstd at all")).has_value());
    EXPECT_FALSE(zstd_decompress({}).has_value());
}

TEST(AccountData, DecodesTheRpcEncodings) {
    const platform::Bytes plain{0, 1, 2, 250, 255};
    // The RPC form is a two-element array, the data and then the name of its encoding.
    EXPECT_EQ(decode_account_data({platform::base64_encode(plain), "base64"}), plain);
    EXPECT_EQ(decode_account_data({platform::base64_encode(compress(plain)), "base64+zstd"}), plain);
    EXPECT_EQ(decode_account_data({platform::base58_encode(plain), "base58"}), plain);
    // These cover an unknown encoding, base64 of a wrong length, a missing encoding name, a bare
    // string, and valid base64 whose bytes 0, 1, 2 are not a zstd frame.
    for (const auto& bad : {nlohmann::json{"AAEC", "jsonParsed"}, nlohmann::json{"AAE", "base64"},
                            nlohmann::json{"AAEC"}, nlohmann::json("AAEC"), nlohmann::json{"AAEC", "base64+zstd"}}) {
        auto r = decode_account_data(bad);
        ASSERT_FALSE(r.has_value()) << bad.dump();
        // rfind from position 0 tests for a prefix. The causes differ from case to case, so only
        // the common start is compared.
        EXPECT_EQ(r.error().message.rfind("Failed to decode account data due to: ", 0), 0u);
    }
}

TEST(TransactionError, RendersSolanaNames) {
    struct Case {
        const char* json;
        const char* text;
        // Index and code are empty when the error has none or when the number doesn't fit the
        // type.
        std::optional<std::uint8_t> index;
        std::optional<std::uint32_t> code;
    };
    // Numbers out of range stay in the text but are not reported: 300 exceeds the 8-bit index and
    // 4294967296 is 2^32, one above the largest 32-bit code. The other half of such an error is
    // still given. The 3 of account_index and the 5 of DuplicateInstruction are not taken for an
    // instruction index, which comes only from InstructionError.
    const std::vector<Case> cases{
        {R"("AccountNotFound")", "AccountNotFound", {}, {}},
        {R"({"InstructionError":[2,{"Custom":6004}]})", "InstructionError(2, Custom(6004))", 2, 6004},
        {R"({"InstructionError":[0,"InvalidAccountData"]})", "InstructionError(0, InvalidAccountData)", 0, {}},
        {R"({"InstructionError":[1,{"BorshIoError":"Unknown"}]})", R"(InstructionError(1, BorshIoError("Unknown")))", 1, {}},
        {R"({"InsufficientFundsForRent":{"account_index":3}})", "InsufficientFundsForRent { account_index: 3 }", {}, {}},
        {R"({"DuplicateInstruction":5})", "DuplicateInstruction(5)", {}, {}},
        {R"({"InstructionError":[300,{"Custom":1}]})", "InstructionError(300, Custom(1))", {}, 1},
        {R"({"InstructionError":[3,{"Custom":4294967296}]})", "InstructionError(3, Custom(4294967296))", 3, {}},
    };
    for (const auto& c : cases) {
        const TransactionError error(nlohmann::json::parse(c.json));
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.instruction_index(), c.index) << c.json;
        EXPECT_EQ(error.custom_program_error_code(), c.code) << c.json;
    }
}

}  // namespace
}  // namespace solana
