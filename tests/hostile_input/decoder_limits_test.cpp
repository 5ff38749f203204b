// Wire forms and account data whose counts and lengths claim what the bytes do not hold: each
// must end in the decoder's error within loose time and memory bounds, never in a crash or an
// allocation sized by the claim.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onchain/request_accounts.hpp"
#include "solana/lookup_table.hpp"
#include "solana/message.hpp"
#include "solana/token_mint.hpp"
#include "solana/transaction.hpp"
#include "tests/hostile_input/bounds.hpp"

namespace hostile_input {
namespace {

platform::Bytes repeat(std::uint8_t byte, std::size_t count) { return platform::Bytes(count, byte); }

platform::Bytes join(std::initializer_list<platform::Bytes> parts) {
    platform::Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const platform::Bytes kMaxCompactU16 = {0xff, 0xff, 0x03};  // 65535
const platform::Bytes kOneSignature = join({{0x01}, repeat(0, 64)});
const platform::Bytes kV0Header = {0x80, 0x01, 0x00, 0x00};

TEST(DecoderLimits, TransactionCountsBeyondTheBytes) {
    struct Case {
        const char* name;
        platform::Bytes wire;
    };
    const std::vector<Case> cases = {
        {"65535 signatures claimed, none present", kMaxCompactU16},
        {"65535 signatures present, no message", join({kMaxCompactU16, repeat(0, 65535 * 64)})},
        {"65535 account keys claimed", join({kOneSignature, kV0Header, kMaxCompactU16})},
        {"65535 instructions claimed", join({kOneSignature, kV0Header, {0x01}, repeat(1, 32), repeat(0, 32), kMaxCompactU16})},
        {"instruction with 65535 accounts and 65535 data bytes claimed",
         join({kOneSignature, kV0Header, {0x01}, repeat(1, 32), repeat(0, 32), {0x01, 0x00}, kMaxCompactU16})},
        {"65535 lookup tables claimed",
         join({kOneSignature, kV0Header, {0x01}, repeat(1, 32), repeat(0, 32), {0x00}, kMaxCompactU16})},
        {"a megabyte of 0xff", repeat(0xff, 1u << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Result<solana::VersionedTransaction> tx;
        platform::Result<solana::VersionedMessage> message;
        const auto cost = measure([&] {
            tx = solana::VersionedTransaction::deserialize(c.wire);
            message = solana::deserialize_message(c.wire);
        });
        EXPECT_TRUE(within_bounds(cost, c.wire.size())) << describe(cost);
        ASSERT_FALSE(tx);
        EXPECT_TRUE(tx.error().message.starts_with("Failed to read transaction due to: ")) << tx.error().message;
        EXPECT_FALSE(message);
    }
}

TEST(DecoderLimits, AccountDataOfEveryLength) {
    // Lengths around each layout's own size and far beyond: only a layout's exact size decodes
    // as a request account, and no length makes a decoder read past the data.
    const std::vector<std::size_t> lengths = {0, 1, 8, 55, 56, 57, 82, 88, 165, 166, 503, 504, 505, 591, 592, 593,
                                              671, 672, 673, 56 + 32 * 256, 56 + 32 * 256 + 31, 8u << 20};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const platform::Bytes data = repeat(0, length);
        const auto cost = measure([&] {
            EXPECT_EQ(onchain::SwapRequest::decode(data).has_value(), false);  // kind byte 0 is not a swap
            EXPECT_EQ(onchain::WithdrawalRequest::decode(data).has_value(), false);
            EXPECT_EQ(onchain::BridgeDepositRequestAccount::decode(data).has_value(),
                      length == onchain::BridgeDepositRequestAccount::kSize);
            (void)solana::decode_address_lookup_table(data);
            (void)solana::decode_token_mint(data);
            (void)solana::decode_token_2022_mint(data);
        });
        EXPECT_TRUE(within_bounds(cost, length)) << describe(cost);
    }
}

}  // namespace
}  // namespace hostile_input
