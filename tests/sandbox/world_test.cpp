// The generated load world: the mix, the same world from the same seed, bodies that read back as
// their request, and the ledger that tells which requests landed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/transaction_execution_struct.hpp"
#include "tools/sandbox/world.hpp"

namespace {

using sandbox::Mix;
using sandbox::RequestType;
using sandbox::World;
using sandbox::WorldOptions;

// Weights are read by name, so their order in the text doesn't matter and a kind left out weighs
// 0. The whole text is refused when a name is unknown, a number is missing, negative or followed
// by other characters, or no weight is above zero.
TEST(LoadWorld, MixReadsWeightsAndRefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        std::optional<Mix> mix;
    };
    // Mix lists its weights as withdrawal, claim, sweep, swap, which is why "swap=1" reads as {0,
    // 0, 0, 1}. A kind named twice keeps its last weight: 1 and then 5 give 5, not 6.
    const Case cases[] = {
        {"withdrawal=3,claim=1,sweep=2,swap=4", Mix{3, 1, 2, 4}},
        {"swap=1", Mix{0, 0, 0, 1}},
        {"withdrawal=1,withdrawal=5", Mix{5, 0, 0, 0}},
        {"withdrawal=0", std::nullopt},
        {"teleport=1", std::nullopt},
        {"withdrawal", std::nullopt},
        {"withdrawal=1x", std::nullopt},
        {"withdrawal=-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = sandbox::parse_mix(c.text);
        EXPECT_EQ(parsed.has_value(), c.mix.has_value()) << c.text;
        // The EXPECT above doesn't end the test, so both optionals are checked again before they
        // are dereferenced.
        if (parsed && c.mix) {
            EXPECT_EQ(*parsed, *c.mix) << c.text;
        }
    }
}

// Counts only the kinds that occur. A kind of weight 0 gets no key, so the expected maps must
// leave it out instead of listing it with 0.
std::map<RequestType, std::size_t> kinds(const World& world) {
    std::map<RequestType, std::size_t> counts;
    for (std::size_t i = 0; i < world.size(); ++i) ++counts[world.entry(i).type];
    return counts;
}

TEST(LoadWorld, KindsFollowTheMixExactlyAndTheSeedDecidesTheOrder) {
    const WorldOptions options{.seed = 5, .count = 10, .mix = Mix{3, 1, 0, 0}};
    const World world(options);
    ASSERT_EQ(world.size(), 10u);
    // 7.5 and 2.5: the rounding goes to the first kind with the larger remainder.
    EXPECT_EQ(kinds(world), (std::map<RequestType, std::size_t>{{RequestType::Withdrawal, 8}, {RequestType::Claim, 2}}));
    // Equal weights divide 40 without a remainder, 40 * 1 / 4 = 10 for each kind, so no rounding
    // takes part here.
    EXPECT_EQ(kinds(World({.seed = 1, .count = 40, .mix = Mix{1, 1, 1, 1}})),
              (std::map<RequestType, std::size_t>{{RequestType::Withdrawal, 10},
                                                  {RequestType::Claim, 10},
                                                  {RequestType::Sweep, 10},
                                                  {RequestType::Swap, 10}}));

    const World again(options);
    // Only the seed differs from the options above, so a different address can come from nothing
    // else.
    const World other_seed({.seed = 6, .count = 10, .mix = Mix{3, 1, 0, 0}});
    bool same_order = true;
    std::set<std::string> addresses;
    for (std::size_t i = 0; i < world.size(); ++i) {
        EXPECT_EQ(world.entry(i).type, again.entry(i).type);
        EXPECT_EQ(world.entry(i).address, again.entry(i).address);
        EXPECT_NE(world.entry(i).address, other_seed.entry(i).address);
        same_order = same_order && world.entry(i).type == other_seed.entry(i).type;
        // The set drops duplicates, so its size equals the world's size below only if no two
        // requests share an address.
        addresses.insert(world.entry(i).address.to_base58());
        // index_of must be the inverse of entry: landings are traced back to requests by address
        // alone.
        EXPECT_EQ(world.index_of(world.entry(i).address), i);
    }
    EXPECT_EQ(addresses.size(), world.size());
    // An address from another world gives no index, not a wrong one.
    EXPECT_EQ(world.index_of(other_seed.entry(0).address), std::nullopt);
}

TEST(LoadWorld, EveryBodyReadsBackAsItsRequest) {
    // Eight requests with four equal weights make two of each kind, so the body of every kind is
    // parsed and the sweep branch below does run.
    const World world({.seed = 9, .count = 8, .mix = Mix{1, 1, 1, 1}});
    for (std::size_t i = 0; i < world.size(); ++i) {
        const auto request = world.request(i, 1'700'000'000'000);
        const auto parsed = common::transaction_execution_struct::read_transaction_execution_request(std::string_view(request.body));
        // This has to be an ASSERT, since the lines below dereference the parsed request.
        ASSERT_TRUE(parsed.has_value()) << request.body;
        EXPECT_EQ(parsed->type, world.entry(i).type);
        EXPECT_EQ(parsed->request_account_address, world.entry(i).address.to_base58());
        EXPECT_EQ(request.kind, sandbox::kind_text(world.entry(i).type));
        if (parsed->type == RequestType::Sweep) {
            // The sweep's transaction names the deposit address, not the request account: the
            // world makes them one key so that its landing can be told.
            EXPECT_THAT(request.body, testing::HasSubstr("\"user_deposit_address\":\"" + world.entry(i).address.to_base58()));
        }
    }
}

TEST(LoadWorld, LandingsNameTheirRequestsOnceAndTheLedgerCountsThem) {
    // Three withdrawals. The transactions below name entries 0 and 2 in two different ways, and
    // entry 1 is named by none of them.
    const World world({.seed = 2, .count = 3, .mix = Mix{1, 0, 0, 0}});
    fakes::ReceivedTransaction buffer;
    // Entry 0 is found through the account keys of a transaction.
    buffer.account_keys = {world.entry(0).address};
    fakes::ReceivedTransaction main;
    // Entry 2 is found inside instruction data. The three leading bytes put its address at offset
    // 3, so a search that looked only at the start of the data or at multiples of 32 would miss
    // it.
    platform::Bytes data{9, 9, 9};
    data.insert(data.end(), world.entry(2).address.bytes.begin(), world.entry(2).address.bytes.end());
    main.instructions.push_back(solana::Instruction{solana::Pubkey{}, {}, data});
    fakes::ReceivedTransaction tip;
    tip.account_keys = {solana::Pubkey{}};
    // Indices come back in ascending order, each once, though the landing holds three
    // transactions. The tip adds nothing, as the next line shows by passing it alone.
    EXPECT_THAT(world.landed_requests({buffer, main, tip}), testing::ElementsAre(0u, 2u));
    EXPECT_THAT(world.landed_requests({tip}), testing::IsEmpty());
    // Each request with the signatures of the landing's transactions ("" for one that did not decode).
    solana::Signature signed_by;
    signed_by.bytes.fill(7);
    // Signatures are read from the decoded transaction, which is optional. Only main gets one, so
    // buffer and tip keep their places in the list as "".
    main.transaction.emplace();
    main.transaction->signatures = {signed_by};
    // The signatures belong to the landing as a whole: both requests get the same three strings in
    // transaction order, although each is named by just one transaction.
    EXPECT_EQ(world.landings({buffer, main, tip}),
              (std::map<std::size_t, std::vector<std::string>>{{0u, {"", signed_by.to_base58(), ""}},
                                                               {2u, {"", signed_by.to_base58(), ""}}}));

    const std::string ledger = sandbox::ledger_line(world.entry(0)) + sandbox::ledger_line(world.entry(2)) +
                               sandbox::ledger_line(world.entry(0)) + world.entry(1).address.to_base58();
    // A line is the address, a space, the kind and a newline. The newline marks the line as
    // complete, which is how the reader knows the cut one.
    EXPECT_EQ(sandbox::ledger_line(world.entry(1)), world.entry(1).address.to_base58() + " withdrawal\n");
    // The last line was cut short (its writer was killed): it names nothing.
    EXPECT_EQ(sandbox::read_ledger(ledger), (std::map<std::string, std::size_t>{{world.entry(0).address.to_base58(), 2},
                                                                                {world.entry(2).address.to_base58(), 1}}));

    // With the landing's signatures: counted alike, and the signatures read back per address.
    const std::string signed_ledger = sandbox::ledger_line(world.entry(0), {"s1", "s2"}) +
                                      sandbox::ledger_line(world.entry(2)) +
                                      sandbox::ledger_line(world.entry(0), {"s3"}) +
                                      world.entry(1).address.to_base58() + " withdrawal s4";
    // Signatures form a third field, joined by commas. Without them the line ends right after the
    // kind, so both forms can stand in one ledger.
    EXPECT_EQ(sandbox::ledger_line(world.entry(1), {"s1", "s2"}), world.entry(1).address.to_base58() + " withdrawal s1,s2\n");
    EXPECT_EQ(sandbox::read_ledger(signed_ledger), sandbox::read_ledger(ledger));
    // The two lines of entry 0 merge into one set. Entry 2 landed without signatures and gets no
    // key, not an empty set, and s4 is dropped because its line has no newline.
    EXPECT_EQ(sandbox::read_ledger_signatures(signed_ledger),
              (std::map<std::string, std::set<std::string>>{{world.entry(0).address.to_base58(), {"s1", "s2", "s3"}}}));
}

}  // namespace
