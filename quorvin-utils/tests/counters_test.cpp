// Worker counters: rates and durations over the last complete seconds.
#include <gtest/gtest.h>

#include "quorvin_utils/counters.hpp"

using namespace quorvin_utils;
using namespace std::chrono_literals;

static SteadyClock::time_point at(double seconds) {
    return SteadyClock::time_point(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

TEST(RateCounter, CountsTheLastCompleteSeconds) {
    RateCounter c;
    EXPECT_FALSE(c.newest());
    EXPECT_EQ(c.per_second(10s, at(1000)), 0.0);
    for (int s = 1000; s < 1020; ++s) {
        for (int i = 0; i < 25; ++i) c.add(at(s + i / 25.0));
    }
    EXPECT_EQ(c.total(), 500u);
    EXPECT_DOUBLE_EQ(c.per_second(10s, at(1020.5)), 25.0);  // 1010..1019 complete
    EXPECT_DOUBLE_EQ(c.per_second(10s, at(1025)), 12.5);    // 1015..1019 of 1015..1024
    EXPECT_DOUBLE_EQ(c.per_second(10s, at(1040)), 0.0);     // long silent: old buckets do not count
    EXPECT_EQ(c.newest(), at(1019 + 24 / 25.0));
}

TEST(DurationStats, MeanAndWorstOverTheWindow) {
    DurationStats d;
    d.add(10ms, at(500.1));
    d.add(30ms, at(500.2));
    d.add(200ms, at(490.0));  // outside the window below
    d.add(5ms, at(505.0));    // the current, incomplete second
    auto s = d.last(10s, at(505.5));
    EXPECT_EQ(s.count, 2u);
    EXPECT_DOUBLE_EQ(s.mean_ms, 20.0);
    EXPECT_DOUBLE_EQ(s.worst_ms, 30.0);
}
