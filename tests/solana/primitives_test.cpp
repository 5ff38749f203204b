#include <gtest/gtest.h>

#include <string>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"

namespace solana {
namespace {

TEST(Pubkey, Base58RoundTripAndOrdering) {
    auto key = Pubkey::from_base58("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, kTokenProgramId);
    EXPECT_EQ(key->to_base58(), "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
    EXPECT_EQ(kSystemProgramId, Pubkey{});
    EXPECT_LT(kSystemProgramId, kTokenProgramId);
    EXPECT_FALSE(Pubkey::from_base58("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5D0").has_value());  // '0'
    EXPECT_FALSE(Pubkey::from_base58("1111").has_value());  // 4 bytes
}

TEST(ComputeBudget, InstructionBytes) {
    EXPECT_EQ(set_compute_unit_limit(200000).data, (platform::Bytes{2, 0x40, 0x0d, 0x03, 0x00}));
    EXPECT_EQ(set_compute_unit_price(350000).data, (platform::Bytes{3, 0x30, 0x57, 0x05, 0, 0, 0, 0, 0}));
    EXPECT_EQ(set_compute_unit_limit(1).program_id, kComputeBudgetProgramId);
    EXPECT_TRUE(set_compute_unit_price(1).accounts.empty());
}

TEST(Keypair, SignsAndVerifies) {
    const std::array<std::uint8_t, 32> seed{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    auto kp = Keypair::from_seed(seed);
    ASSERT_TRUE(kp.has_value());
    platform::Bytes full(seed.begin(), seed.end());
    full.insert(full.end(), kp->pubkey().bytes.begin(), kp->pubkey().bytes.end());
    auto again = Keypair::from_base58(platform::base58_encode(full));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pubkey(), kp->pubkey());
    auto sig = kp->sign(platform::as_bytes("hello"));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verify_signature(kp->pubkey(), platform::as_bytes("hello"), *sig));
    EXPECT_FALSE(verify_signature(kp->pubkey(), platform::as_bytes("hellO"), *sig));
}

TEST(Pda, FindsOffCurveAddress) {
    auto found = find_program_address({platform::as_bytes("vault")}, kTokenProgramId);
    ASSERT_TRUE(found.has_value());
    // Reference value; bump 255 of these seeds is a curve point.
    EXPECT_EQ(found->first.to_base58(), "AispKP3Ls5d2m6t411kMtP1xkPemdZPGPJUvemsBqmXA");
    EXPECT_EQ(found->second, 254);
    const std::array<std::uint8_t, 1> bump{found->second};
    const std::array<platform::ByteView, 2> seeds{platform::as_bytes("vault"), bump};
    EXPECT_EQ(create_program_address(seeds, kTokenProgramId), found->first);
}

}  // namespace
}  // namespace solana
