// TimeBuf<T>: the samples of the last window of time, oldest first.
//
// Used to smooth per-frame decisions and positions over time rather than over a number of
// frames. Eviction happens only in push and evict; reading never evicts. The clock is a
// template parameter so tests can drive time without sleeping.
#pragma once

#include <chrono>
#include <deque>
#include <utility>

namespace quorvin_utils {

template <typename T, typename Clock = std::chrono::steady_clock>
class TimeBuf {
public:
    using Sample = std::pair<typename Clock::time_point, T>;

    explicit TimeBuf(typename Clock::duration window) : window_(window) {}

    void push(T value) { push(std::move(value), Clock::now()); }

    // A sample taken at `at` (not before the newest one), the window counted back from it.
    void push(T value, typename Clock::time_point at) {
        samples_.emplace_back(at, std::move(value));
        evict(at);
    }

    // Drops the samples strictly older than the window; a sample exactly as old stays.
    void evict() { evict(Clock::now()); }

    // The same, with the window counted back from `now`.
    void evict(typename Clock::time_point now) {
        while (!samples_.empty() && now - samples_.front().first > window_) {
            samples_.pop_front();
        }
    }

    size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    const std::deque<Sample>& samples() const { return samples_; }

    // More than half of the samples are true (a tie is not a majority); false when empty.
    bool majority() const requires std::is_same_v<T, bool> {
        size_t yes = 0;
        for (auto& s : samples_) yes += s.second ? 1 : 0;
        return !samples_.empty() && yes > samples_.size() / 2;
    }

private:
    std::deque<Sample> samples_;
    typename Clock::duration window_;
};

// A clock the tests move by hand.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    static inline time_point current{};
    static time_point now() { return current; }
    static void advance(duration d) { current += d; }
};

}  // namespace quorvin_utils
