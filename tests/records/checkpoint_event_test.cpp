#include "common/shared_structs/checkpoint_event_struct.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/runtime.hpp"

namespace {

using namespace common::shared_structs::checkpoint_event_struct;

TEST(EventName, TextsAreExactAndDistinct) {
    EXPECT_EQ(display(EventName::ExecuteSwapOnExternalChain), "Execute swap on external chain");
    EXPECT_EQ(display(EventName::SwapRequested), "Swap Requested");
    EXPECT_EQ(display(EventName::CraftCreateOrAppendMerkleProofHashesBufferTransaction),
              "Craft create or append merkle proof hashes buffer transaction");
    EXPECT_EQ(display(EventName::FannedOutJitoBundleSubmission), "Fanned out jito bundle submission");
    EXPECT_EQ(display(EventName::GetHalvoraPdaAccountData), "Get Halvora PDA account data");
    EXPECT_EQ(display(EventName::DeserializingRequestAccountData), "Deserializing request account data");
    EXPECT_EQ(display(EventName::SweepRequested), "Sweep requested");
    EXPECT_EQ(display(EventName::ExecuteSweepOnExternalChain), "Execute sweep on external chain");
    EXPECT_EQ(display(EventName::DepositCompleted), "Deposit completed");
    EXPECT_EQ(static_cast<int>(EventName::DepositCompleted), 45);
    std::set<std::string_view> texts;
    for (std::size_t i = 0; i < kEventNameCount; ++i) texts.insert(display(static_cast<EventName>(i)));
    EXPECT_EQ(texts.size(), kEventNameCount);
}

}  // namespace
