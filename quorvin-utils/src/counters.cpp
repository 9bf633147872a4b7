// Per-second rings of relaxed atomics.
#include "quorvin_utils/counters.hpp"

#include <algorithm>

namespace quorvin_utils {

namespace {
// Relaxed order makes each load and store whole but does not order them against one another, so a
// reader on another thread gets live figures, not one consistent picture of several fields.
constexpr auto RELAXED = std::memory_order_relaxed;

int64_t second_of(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The bucket of `second`, emptied first when it still holds an older second. Only the
// writing thread calls this.
template <typename Bucket, typename Reset>
Bucket& bucket_for(std::array<Bucket, 16>& buckets, int64_t second, Reset reset) {
    // The slot is the second modulo 16: second 35 lands in bucket 3, the one seconds 19 and 51
    // also use.
    Bucket& b = buckets[static_cast<size_t>(second) % buckets.size()];
    // A different stamp means the bucket still holds an earlier lap of the ring. It is emptied
    // only on a write, so after a quiet spell old buckets keep their counts and readers must go by
    // the stamp.
    if (b.second.load(RELAXED) != second) {
        reset(b);
        b.second.store(second, RELAXED);
    }
    return b;
}

// Calls f(bucket) for each bucket that holds one of the `window` complete seconds before `now`.
template <typename Bucket, typename F>
void for_window(const std::array<Bucket, 16>& buckets, std::chrono::seconds window, SteadyClock::time_point now, F f) {
    int64_t current = second_of(now);
    // One of the 16 buckets belongs to the second still running, which leaves at most 15 complete
    // ones: a window of 60 s is cut to 15, and one of 0 is raised to 1.
    int64_t n = std::clamp<int64_t>(window.count(), 1, static_cast<int64_t>(buckets.size()) - 1);
    for (const Bucket& b : buckets) {
        int64_t s = b.second.load(RELAXED);
        // With now in second 100 and a window of 5, stamps 95 to 99 pass. Second 100 is still
        // filling and would pull a rate down; a leftover stamp such as 84 is too old.
        if (s < current && s >= current - n) f(b);
    }
}
}  // namespace

void RateCounter::add(SteadyClock::time_point now) {
    Bucket& b = bucket_for(buckets_, second_of(now), [](Bucket& b) { b.count.store(0, RELAXED); });
    b.count.fetch_add(1, RELAXED);
    total_.fetch_add(1, RELAXED);
    newest_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), RELAXED);
}

double RateCounter::per_second(std::chrono::seconds window, SteadyClock::time_point now) const {
    uint64_t sum = 0;
    for_window(buckets_, window, now, [&](const Bucket& b) { sum += b.count.load(RELAXED); });
    // The same clamp as in for_window, so the divisor matches the seconds that were summed.
    // Seconds without an event count as zero: 30 events over a window of 10 give 3.0.
    int64_t n = std::clamp<int64_t>(window.count(), 1, static_cast<int64_t>(buckets_.size()) - 1);
    return static_cast<double>(sum) / static_cast<double>(n);
}

std::optional<SteadyClock::time_point> RateCounter::newest() const {
    int64_t ns = newest_ns_.load(RELAXED);
    // A stored time of 0 could also be a real clock reading, so the total decides whether there
    // has been an event.
    if (total() == 0) return std::nullopt;
    return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ns)));
}

void DurationStats::add(std::chrono::nanoseconds d, SteadyClock::time_point now) {
    Bucket& b = bucket_for(buckets_, second_of(now), [](Bucket& b) {
        b.count.store(0, RELAXED);
        b.sum_ns.store(0, RELAXED);
        b.worst_ns.store(0, RELAXED);
    });
    b.count.fetch_add(1, RELAXED);
    b.sum_ns.fetch_add(d.count(), RELAXED);
    // A separate load and store can replace the maximum without a compare-and-swap only because a
    // single thread writes.
    if (d.count() > b.worst_ns.load(RELAXED)) b.worst_ns.store(d.count(), RELAXED);
}

DurationStats::Summary DurationStats::last(std::chrono::seconds window, SteadyClock::time_point now) const {
    Summary s;
    int64_t sum = 0, worst = 0;
    for_window(buckets_, window, now, [&](const Bucket& b) {
        s.count += b.count.load(RELAXED);
        sum += b.sum_ns.load(RELAXED);
        worst = std::max(worst, b.worst_ns.load(RELAXED));
    });
    // An empty window skips the division by zero and leaves the mean at its initial value.
    if (s.count) s.mean_ms = static_cast<double>(sum) / 1e6 / static_cast<double>(s.count);
    s.worst_ms = static_cast<double>(worst) / 1e6;
    return s;
}

}  // namespace quorvin_utils
