// TimeBuf: window eviction by age and the integer majority rule.
#include <gtest/gtest.h>

#include "quorvin_utils/timebuf.hpp"

using namespace quorvin_utils;
using namespace std::chrono_literals;

TEST(TimeBuf, EvictsSamplesOlderThanWindowOnPush) {
    ManualClock::current = {};
    TimeBuf<int, ManualClock> b(300ms);
    int at[] = {0, 100, 200, 350};
    ManualClock::time_point start = ManualClock::now();
    for (int t : at) {
        ManualClock::current = start + std::chrono::milliseconds(t);
        b.push(t);
    }
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b.samples()[0].second, 100);
    EXPECT_EQ(b.samples()[2].second, 350);
}

TEST(TimeBuf, SampleExactlyWindowOldStaysAndReadingNeverEvicts) {
    ManualClock::current = {};
    TimeBuf<bool, ManualClock> b(300ms);
    b.push(true);
    ManualClock::advance(300ms);
    b.evict();
    EXPECT_EQ(b.size(), 1u);
    ManualClock::advance(10s);
    EXPECT_TRUE(b.majority());  // no push, no evict: the old sample still answers
    b.evict();
    EXPECT_TRUE(b.empty());
}

TEST(TimeBuf, ZeroWindowDropsSampleOnceTimePasses) {
    ManualClock::current = {};
    TimeBuf<int, ManualClock> b(0ms);
    b.push(1);
    EXPECT_EQ(b.size(), 1u);
    ManualClock::advance(1ns);
    b.push(2);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.samples()[0].second, 2);
}

TEST(TimeBuf, MajorityUsesIntegerHalf) {
    struct Case {
        int yes, no;
        bool want;
    } cases[] = {{0, 0, false}, {1, 0, true},  {2, 0, true},  {2, 1, true},
                 {3, 1, true},  {1, 1, false}, {2, 2, false}, {0, 3, false}};
    for (auto c : cases) {
        TimeBuf<bool> b(std::chrono::hours(1));
        for (int i = 0; i < c.yes; ++i) b.push(true);
        for (int i = 0; i < c.no; ++i) b.push(false);
        EXPECT_EQ(b.majority(), c.want) << c.yes << " of " << c.yes + c.no;
    }
}
