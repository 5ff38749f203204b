/*
 * Checks expiry, eviction at the bound, erasing and concurrent use of a cache whose entries have a
 * time-to-live. All but the last test move a manual clock, so expiry is checked to the exact
 * millisecond without sleeping. The last one uses the real clock and a one-hour life, leaving
 * eviction and erasing as the causes of missing entries.
 */
#include "platform/cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Cache = platform::TtlCache<std::string, int>;

// A clock the test moves by hand.
struct ManualClock {
    Cache::Clock::time_point now{};
    // The returned function holds a pointer to this clock, so the clock must outlive the cache and
    // stay where it is. Each test therefore declares it first. A change to now is seen at the
    // cache's next reading.
    Cache::Now source() {
        return [this] { return now; };
    }
};

TEST(TtlCache, EntryLivesItsTimeToLiveFromTheLastInsertion) {
    ManualClock clock;
    Cache cache(86ms, 10, clock.source());
    cache.insert("epoch", 7);
    clock.now += 85ms;
    EXPECT_EQ(cache.get("epoch"), 7);
    clock.now += 1ms;
    EXPECT_EQ(cache.get("epoch"), std::nullopt);  // expired at exactly its time-to-live
    EXPECT_EQ(cache.size(), 0u);

    cache.insert("epoch", 8);
    clock.now += 50ms;
    EXPECT_EQ(cache.get("epoch"), 8);  // reading does not extend the life
    cache.insert("epoch", 9);          // inserting again does
    clock.now += 50ms;
    EXPECT_EQ(cache.get("epoch"), 9);
    // 50 + 36 = 86 ms since 9 was inserted, the exact end of its life, though 136 ms since 8 was.
    clock.now += 36ms;
    EXPECT_EQ(cache.get("epoch"), std::nullopt);
}

TEST(TtlCache, BoundEvictsExpiredThenOldestInsertion) {
    ManualClock clock;
    Cache single(1h, 1, clock.source());
    single.insert("a", 1);
    // With room for one entry, the second key pushes out the first although neither has expired.
    single.insert("b", 2);
    EXPECT_EQ(single.get("a"), std::nullopt);
    EXPECT_EQ(single.get("b"), 2);

    Cache cache(100ms, 3, clock.source());
    cache.insert("a", 1);
    clock.now += 10ms;
    cache.insert("b", 2);
    clock.now += 10ms;
    cache.insert("c", 3);
    clock.now += 10ms;
    cache.insert("a", 10);  // "a" is now the newest insertion
    // Insertion times are now b at 10 ms, c at 20 and a at 30. Had the second insert of "a" kept
    // its old place, "a" would be lost here instead of "b".
    cache.insert("d", 4);   // full: "b" is the oldest
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.get("a"), 10);
    EXPECT_EQ(cache.get("c"), 3);
    EXPECT_EQ(cache.get("d"), 4);

    // The time is 125 ms: "c" is 105 ms old and past its 100, while "a" and "d" are 95 ms old.
    clock.now += 95ms;      // "c" expired; "a" and "d" live
    cache.insert("e", 5);   // the expired entry makes room, no live entry is lost
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("a"), 10);
    EXPECT_EQ(cache.get("d"), 4);
    EXPECT_EQ(cache.get("e"), 5);
}

TEST(TtlCache, EraseAndDegenerateBounds) {
    ManualClock clock;
    // The largest possible bound has to work as no bound at all, so it can't serve as an amount to
    // allocate up front.
    Cache cache(1h, std::numeric_limits<std::uint64_t>::max(), clock.source());
    for (int i = 0; i < 1000; ++i) cache.insert(std::to_string(i), i);
    EXPECT_EQ(cache.size(), 1000u);
    EXPECT_TRUE(cache.erase("5"));
    EXPECT_FALSE(cache.erase("5"));
    EXPECT_EQ(cache.get("5"), std::nullopt);
    EXPECT_EQ(cache.get("6"), 6);

    // A bound of zero is allowed: insert() must cope with it, and nothing can be read back.
    Cache none(1h, 0, clock.source());
    none.insert("a", 1);
    EXPECT_EQ(none.get("a"), std::nullopt);
}

TEST(TtlCache, ConcurrentUseKeepsTheBound) {
    Cache cache(1h, 16, &Cache::Clock::now);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&cache, t] {
                for (int i = 0; i < 2000; ++i) {
                    // Forty keys compete for sixteen places, so threads keep evicting and
                    // overwriting each other's entries.
                    const std::string key = std::to_string((t * 7 + i) % 40);
                    cache.insert(key, i);
                    // Another thread may evict or erase the key right after the insert, so an
                    // empty result is fine here.
                    if (auto value = cache.get(key)) {
                        EXPECT_GE(*value, 0);
                    }
                    if (i % 5 == 0) cache.erase(key);
                }
            });
        }
    }
    // The threads were joined when their vector left the scope above, so the size is final.
    EXPECT_LE(cache.size(), 16u);
}

}  // namespace
