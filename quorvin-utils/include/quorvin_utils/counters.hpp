// Counters that workers keep about their own traffic, for the kiosk's health report.
//
// One thread writes a counter (the worker that owns it); any thread reads it. Writes are a
// few relaxed atomic operations and never take a lock, so the hot paths (a picture, an
// answer) pay nothing measurable. Rates and durations are kept per second in a ring of 16
// buckets, so the figures always cover the last complete seconds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvin_utils {

using SteadyClock = std::chrono::steady_clock;

// Events per second over the last complete seconds, and the time of the newest event.
class RateCounter {
public:
    void add(SteadyClock::time_point now = SteadyClock::now());
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    // Events per second over the `window` complete seconds before `now` (at most 15).
    double per_second(std::chrono::seconds window = std::chrono::seconds(10),
                      SteadyClock::time_point now = SteadyClock::now()) const;
    // When the newest event happened; nothing before the first.
    std::optional<SteadyClock::time_point> newest() const;

private:
    struct Bucket {
        std::atomic<int64_t> second{-1};
        std::atomic<uint32_t> count{0};
    };
    std::array<Bucket, 16> buckets_;
    std::atomic<uint64_t> total_{0};
    std::atomic<int64_t> newest_ns_{0};
};

// Durations (a request's answer time): count, mean and worst over the last seconds.
class DurationStats {
public:
    void add(std::chrono::nanoseconds d, SteadyClock::time_point now = SteadyClock::now());
    struct Summary {
        uint64_t count = 0;
        double mean_ms = 0;
        double worst_ms = 0;
    };
    Summary last(std::chrono::seconds window = std::chrono::seconds(10),
                 SteadyClock::time_point now = SteadyClock::now()) const;

private:
    struct Bucket {
        std::atomic<int64_t> second{-1};
        std::atomic<uint32_t> count{0};
        std::atomic<int64_t> sum_ns{0};
        std::atomic<int64_t> worst_ns{0};
    };
    std::array<Bucket, 16> buckets_;
};

}  // namespace quorvin_utils
