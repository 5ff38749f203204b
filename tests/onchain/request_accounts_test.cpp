/*
 * Builds raw account images byte by byte and checks how they decode into swap, withdrawal and
 * bridge deposit requests. Each test starts from a zero-filled buffer of the type's exact size,
 * writes values at absolute offsets, then decodes and compares fields or the refusal message.
 * Length, the kind in byte 0 and a status byte decide whether an image decodes at all; text fields
 * are judged later, when they are read as strings. Offsets are written as literals, so a moved
 * field shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "onchain/request_accounts.hpp"

namespace {

using onchain::BridgeDepositRequestAccount;
using onchain::SwapRequest;
using onchain::WithdrawalRequest;
using platform::Bytes;

// The zero fill matters: a status of 0 is accepted by all three decoders, and text areas start out
// as pure NUL padding. Size 0 gives an empty buffer, where writing a kind byte would be out of
// range.
Bytes account(std::size_t size, std::uint8_t kind) {
    Bytes data(size, 0);
    if (size > 0) data[0] = kind;
    return data;
}

// Nothing checks the range, so offset plus the text length must stay within data. No terminator is
// written; the NULs after the text come from the zero fill of account().
void put(Bytes& data, std::size_t offset, std::string_view text) { std::memcpy(&data[offset], text.data(), text.size()); }

// Writes exactly eight bytes, lowest first: 1000 is 0x3e8, so it becomes e8 03 and six zeros.
// Amounts are wider than that, so tests set their upper bytes by hand.
void put_le(Bytes& data, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Folds success and failure into one string, so a single comparison checks both the outcome and
// the exact message of a refusal.
template <class Account>
std::string decode_error(const Bytes& data) {
    auto decoded = Account::decode(data);
    return decoded ? std::string("decoded") : decoded.error().message;
}

// Every image goes to all three decoders, so a row that one type accepts also shows that the other
// two refuse it. The status rows sit on the boundary: 3 is the highest value accepted and 4 the
// first refused.
TEST(RequestAccounts, DecodeChecksSizeKindAndStatus) {
    struct Case {
        const char* what;
        Bytes data;
        bool swap_ok, withdrawal_ok, deposit_ok;
    };
    // Takes the buffer by value and returns the changed copy, which lets a row be written as one
    // expression.
    auto with_byte = [](Bytes data, std::size_t offset, std::uint8_t value) {
        data[offset] = value;
        return data;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false, false, false},
        {"swap", account(592, 1), true, false, false},
        {"swap 591 bytes", account(591, 1), false, false, false},
        {"swap 593 bytes", account(593, 1), false, false, false},
        {"592 bytes of kind 2", account(592, 2), false, false, false},
        {"swap status 3", with_byte(account(592, 1), 8, 3), true, false, false},
        {"swap status 4", with_byte(account(592, 1), 8, 4), false, false, false},
        {"withdrawal", account(672, 2), false, true, false},
        {"withdrawal of kind 1", account(672, 1), false, false, false},
        {"withdrawal status 255", with_byte(account(672, 2), 8, 255), false, false, false},
        {"deposit", account(504, 0), false, false, true},
        {"deposit of kind 1", account(504, 1), false, false, false},
        {"deposit status 3", with_byte(account(504, 0), 236, 3), false, false, true},
        {"deposit status 4", with_byte(account(504, 0), 236, 4), false, false, false},
        // Offset 8 is not a status byte of the deposit layout.
        {"deposit with byte 8 = 9", with_byte(account(504, 0), 8, 9), false, false, true},
    };
    for (const auto& c : cases) {
        // These checks don't stop the test, so one run reports every failing row; the row's label
        // tells which image it was.
        EXPECT_EQ(decode_error<SwapRequest>(c.data), c.swap_ok ? "decoded" : "InvalidAccountData") << c.what;
        EXPECT_EQ(decode_error<WithdrawalRequest>(c.data), c.withdrawal_ok ? "decoded" : "InvalidAccountData")
            << c.what;
        EXPECT_EQ(decode_error<BridgeDepositRequestAccount>(c.data), c.deposit_ok ? "decoded" : "InvalidAccountData")
            << c.what;
    }
}

TEST(RequestAccounts, SwapRequestFieldsAtTheirOffsets) {
    Bytes data = account(592, 1);
    data[8] = 2;
    put_le(data, 176, 0xfffffffffffffffe);  // -2 as a signed value
    put_le(data, 320, 1000);
    // The amount starts at 320, so byte 328 is its byte 8 and has weight 2^64.
    data[328] = 1;  // amount 2^64 + 1000
    put(data, 416, "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
    data[544] = 7;
    put_le(data, 552, 990);
    data[583] = 0x80;  // top byte of the second amount

    const auto request = SwapRequest::decode(data);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->status, 2);
    EXPECT_EQ(request->valid_till, -2);
    // The same eight bytes read without a sign: 2^64 - 2.
    EXPECT_EQ(request->valid_till_u64(), 0xfffffffffffffffeu);
    // Only the low eight bytes are returned, so the 2^64 part is dropped silently and 1000
    // remains. A caller that needs the whole amount must look at the upper bytes as well.
    EXPECT_EQ(request->amount.low_u64(), 1000u);
    EXPECT_EQ(request->amount.bytes[8], 1);
    // Compares the whole 128-byte area, so the 84 NULs behind the 44-character text must be kept
    // too.
    EXPECT_EQ(std::memcmp(request->token_mint.data(), &data[416], 128), 0);
    EXPECT_EQ(request->direction, 7);
    EXPECT_EQ(request->second_amount.low_u64(), 990u);
    // 552 + 31 = 583, the last byte of a 32-byte little-endian number, which shows that the field
    // is read at full width.
    EXPECT_EQ(request->second_amount.bytes[31], 0x80);
}

TEST(RequestAccounts, WithdrawalRequestFieldsAndTokenText) {
    Bytes data = account(672, 2);
    put_le(data, 176, 1700000000);
    put(data, 320, "So11111111111111111111111111111111111111112");
    put(data, 448, "recipient");
    put_le(data, 640, 5);
    // 640 + 31 = 671 is both the top byte of the amount and the last byte of the account.
    data[671] = 1;  // 2^248 + 5

    const auto request = WithdrawalRequest::decode(data);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valid_till, 1700000000);
    EXPECT_EQ(request->amount.low_u64(), 5u);
    EXPECT_EQ(request->amount.bytes[31], 1);
    // The two text areas are neighbours, 320 to 447 and 448 to 575. Reading each one back exactly
    // shows that neither runs into the other.
    EXPECT_EQ(onchain::decode_nul_padded_text(request->recipient_address).value(), "recipient");
    EXPECT_EQ(request->external_token_address_as_string().value(), "So11111111111111111111111111111111111111112");
}

TEST(RequestAccounts, TokenTextDropsNulsAnywhereAndRefusesInvalidUtf8) {
    struct Case {
        const char* what;
        std::string area_start;  // the rest of the 128 bytes is NUL
        bool ok;
        std::string text;
    };
    // Texts with NULs inside pass their length to std::string, because construction from a plain
    // literal would stop at the first NUL.
    const std::vector<Case> cases = {
        {"44-char mint", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", true,
         "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"},
        {"all padding", "", true, ""},
        {"NULs inside", std::string("ab\0\0cd", 6), true, "abcd"},
        {"leading NUL", std::string("\0xy", 3), true, "xy"},
        {"multibyte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"lone 0xff", "ab\xff", false, ""},
        {"stray continuation byte", "\x80", false, ""},
        {"overlong NUL", "\xc0\x80", false, ""},
        {"overlong three-byte", "\xe0\x80\xaf", false, ""},
        {"surrogate", "\xed\xa0\x80", false, ""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, ""},
        {"sequence cut by padding", "\xe2\x82", false, ""},
    };
    for (const auto& c : cases) {
        Bytes data = account(672, 2);
        put(data, 320, c.area_start);
        const auto request = WithdrawalRequest::decode(data);
        // Decoding must succeed even for the rows with bad text: the UTF-8 check belongs to the
        // string accessor, not to decode().
        ASSERT_TRUE(request) << c.what;
        const auto text = request->external_token_address_as_string();
        // Must stop the test on a mismatch, since the next lines read either the value or the
        // error and only one of them exists.
        ASSERT_EQ(text.has_value(), c.ok) << c.what;
        if (c.ok) EXPECT_EQ(*text, c.text) << c.what;
        else EXPECT_FALSE(text.error().message.empty()) << c.what;
    }

    // A multibyte character cut off by the end of the area is refused too.
    Bytes data = account(672, 2);
    // These two bytes land on 446 and 447, the last of the area. The third byte of the character
    // would fall at 448, in the recipient's area, and must not be looked for there.
    put(data, 320 + 126, "\xe2\x82");
    EXPECT_FALSE(WithdrawalRequest::decode(data)->external_token_address_as_string());
    // One byte earlier the whole three-byte character fits at 445 to 447, overwriting the
    // fragment, and is accepted.
    put(data, 320 + 125, "\xe2\x82\xac");
    EXPECT_EQ(WithdrawalRequest::decode(data)->external_token_address_as_string().value(), "\xe2\x82\xac");
}

// The deposit layout keeps its status at byte 236, where the other two types have theirs at byte
// 8.
TEST(RequestAccounts, DepositSweepStatus) {
    Bytes data = account(504, 0);
    data[236] = 1;
    const auto deposit = BridgeDepositRequestAccount::decode(data);
    ASSERT_TRUE(deposit);
    EXPECT_EQ(deposit->sweep_status, 1);
}

}  // namespace
