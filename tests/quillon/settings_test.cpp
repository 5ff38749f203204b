/*
 * Checks that Settings::from turns the raw strings of an AppConfig into split lists, parsed lookup
 * table addresses and a keeper signer. Bad text does not make the conversion itself fail: the
 * error is stored in the result and comes out when lookup_tables.addresses or keeper.keypair() is
 * looked at. The keeper test builds valid base58 text from a fixed seed with keypair_text, then
 * damages it to reach the refusals.
 */
#include "quillon/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/programs.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The base58 text of a keypair as the setting carries it: seed followed by public key.
std::string keypair_text(const solana::Keypair& keypair, const std::array<std::uint8_t, 32>& seed) {
    // Base58 encodes the 64 bytes as one number, so the order matters: seed in bytes 0 to 31,
    // public key in bytes 32 to 63.
    std::array<std::uint8_t, 64> full{};
    std::copy(seed.begin(), seed.end(), full.begin());
    std::copy(keypair.pubkey().bytes.begin(), keypair.pubkey().bytes.end(), full.begin() + 32);
    return platform::base58_encode(full);
}

TEST(SettingsFrom, SplitsListsAndParsesLookupTablesOnce) {
    const std::string system = solana::kSystemProgramId.to_base58();
    const std::string token = solana::kTokenProgramId.to_base58();
    struct Case {
        std::string setting;
        std::vector<std::string> pieces;
        std::vector<solana::Pubkey> addresses;  // empty: refused with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {system + "," + token, {system, token}, {solana::kSystemProgramId, solana::kTokenProgramId}, ""},
        // Every transaction using the tables fails with the first bad piece's error, not start-up.
        {system + ",," + token, {system, "", token}, {}, "Invalid address lookup table address: "},
        {" " + system, {" " + system}, {}, "Invalid address lookup table address: "},
        {"", {""}, {}, "Invalid address lookup table address: "},
    };
    for (const auto& c : cases) {
        quillon::AppConfig config;
        config.solana_address_lookup_table_addresses = c.setting;
        // Empty pieces are kept: the doubled comma gives three entries with an empty one in the
        // middle, and a lone comma gives two empty ones.
        config.tx_rpcs = "http://a,,http://b";
        config.jito_rpcs = ",";
        const auto settings = quillon::Settings::from(config);
        EXPECT_EQ(settings.lookup_tables.pieces, c.pieces) << c.setting;
        if (c.error.empty()) {
            ASSERT_TRUE(settings.lookup_tables.addresses) << c.setting;
            EXPECT_EQ(*settings.lookup_tables.addresses, c.addresses);
        } else {
            ASSERT_FALSE(settings.lookup_tables.addresses) << c.setting;
            EXPECT_THAT(settings.lookup_tables.addresses.error().message, StartsWith(c.error));
        }
        // An empty setting still splits into one empty piece, so has_entry cannot go by the number
        // of pieces. It is false for the empty text and true even for a setting whose addresses
        // are refused.
        EXPECT_EQ(settings.lookup_tables.has_entry(), !c.setting.empty()) << c.setting;
        EXPECT_EQ(settings.tx_rpcs, (std::vector<std::string>{"http://a", "", "http://b"}));
        EXPECT_EQ(settings.jito_rpcs, (std::vector<std::string>{"", ""}));
    }
}

TEST(SettingsFrom, DecodesTheKeeperOnceAndKeepsOnlyTheError) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const auto keypair = *solana::Keypair::from_seed(seed);
    const std::string text = keypair_text(keypair, seed);

    quillon::AppConfig config;
    config.solana_keeper_keypair = text;
    const auto settings = quillon::Settings::from(config);
    ASSERT_TRUE(settings.keeper.keypair());
    EXPECT_EQ(settings.keeper.keypair()->pubkey(), keypair.pubkey());
    // Copies share the one decoded key.
    const auto copy = settings.keeper;
    EXPECT_EQ(copy.keypair()->pubkey(), keypair.pubkey());

    // A text that does not decode is refused where the keeper is used, naming no part of itself.
    for (const std::string& bad : {text.substr(0, text.size() - 1) + (text.back() == 'A' ? "B" : "A"),
                                   std::string("3xAmpLe0Ol"), std::string()}) {
        // The first text changes only the last base58 digit, which alters the low end of the 64
        // bytes, so the public half no longer belongs to the seed. The second contains 0, O and l,
        // which the base58 alphabet leaves out.
        config.solana_keeper_keypair = bad;
        const auto refused = quillon::Settings::from(config);
        ASSERT_FALSE(refused.keeper.keypair()) << bad;
        EXPECT_THAT(refused.keeper.keypair().error().message, StartsWith("Failed to decode keeper keypair due to: "));
        // Every string contains the empty string, so this check would fail for the empty text.
        if (!bad.empty()) {
            EXPECT_THAT(refused.keeper.keypair().error().message, Not(HasSubstr(bad.substr(0, 8))));
        }
    }
    // A default signer is the signer of no keeper at all.
    EXPECT_THAT(solana::KeeperSigner{}.keypair().error().message, StartsWith("Failed to decode keeper keypair due to: "));
}

}  // namespace
