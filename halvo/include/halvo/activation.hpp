// Raised-hand detection (HandIsUp); the photo freeze is in freeze.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/data.hpp"
#include "quorvin_utils/timebuf.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace halvo::activation {

using quorvin_mediapipe::data::BodyLandmarks;
using quorvin_utils::VideoFrame;

// How many hands a visitor raises, steady against single-frame jitter: a hand is up when
// more than two thirds (integer division) of at least 2 verdicts of the last 300 ms say so.
// With a pose in view and a single verdict in the window, the last answer holds; without a
// pose the verdicts run out and the hands go down.
//
// Which test a verdict makes of each arm (`hand_rule` in halvo.toml; `hand_up_dot` names
// the first two): Forearm, the wrist above the line 30 % of the way from shoulder to hip with
// the forearm pointing up; Height, the wrist above the line 20 % of the way; Raise, the wrist
// above the nose, the forearm pointing up steeply (about 30 degrees or more) and the elbow no
// lower than a quarter of the way from shoulder to hip, both seen by the detector (a
// visibility of 0.5 or more): a hand held up, not one at the collar, the chest, the mouth or
// an ear, nor a wrist made up outside the picture. With a hold (`hand_hold_ms`), a hand counts as up
// only once the window's answer has said so for that long without a break: a gesture of a
// quarter second is no raise; a hand goes down at once.
enum class HandRule { Forearm, Height, Raise };

template <typename Clock = std::chrono::steady_clock>
class HandIsUp {
public:
    explicit HandIsUp(bool use_dot) : rule_(use_dot ? HandRule::Forearm : HandRule::Height) {}
    HandIsUp(HandRule rule, std::chrono::milliseconds hold) : rule_(rule), hold_(hold) {}

    using time_point = typename Clock::time_point;
    // How far back the verdicts count.
    static constexpr std::chrono::milliseconds WINDOW{300};

    // "Changed" with the new count, or nothing when the answer stays the same. Poses with
    // fewer than 24 points count as no pose.
    std::optional<unsigned> update(const BodyLandmarks* pose) { return update(pose, Clock::now()); }

    // The same, for a verdict taken at `at` (not before the last one).
    std::optional<unsigned> update(const BodyLandmarks* pose, time_point at) {
        namespace lm = quorvin_mediapipe::data::landmark;
        if (pose && pose->points.size() > lm::LeftHip) {
            BodyLandmarks d = pose->in_detector_space();
            const auto& p = d.points;
            bool l, r;
            if (rule_ == HandRule::Raise) {
                left_dot_ = forearm_up(p[lm::LeftElbow], p[lm::LeftWrist]);
                right_dot_ = forearm_up(p[lm::RightElbow], p[lm::RightWrist]);
                // The wrist and elbow must be seen: one the detector made up (outside the
                // picture, hidden) is no raise.
                auto raised = [&](float dot, int shoulder, int hip, int elbow, int wrist) {
                    const float elbow_line = 0.75f * p[shoulder].y + 0.25f * p[hip].y;
                    return dot >= MIN_RAISE_DOT && p[wrist].y < p[lm::Nose].y && p[elbow].y < elbow_line &&
                           pose->seen(wrist, MIN_SEEN) && pose->seen(elbow, MIN_SEEN);
                };
                l = raised(left_dot_, lm::LeftShoulder, lm::LeftHip, lm::LeftElbow, lm::LeftWrist);
                r = raised(right_dot_, lm::RightShoulder, lm::RightHip, lm::RightElbow, lm::RightWrist);
            } else if (rule_ == HandRule::Forearm) {
                left_dot_ = forearm_up(p[lm::LeftElbow], p[lm::LeftWrist]);
                right_dot_ = forearm_up(p[lm::RightElbow], p[lm::RightWrist]);
                // A wrist counts as up above the line 30 % of the way from shoulder to hip.
                float t = 0.7f * p[lm::LeftShoulder].y + 0.3f * p[lm::LeftHip].y;
                l = left_dot_ >= MIN_FOREARM_DOT && p[lm::LeftWrist].y < t;
                r = right_dot_ >= MIN_FOREARM_DOT && p[lm::RightWrist].y < t;
            } else {
                // The older height rule: above the line 20 % of the way from shoulder to hip.
                // 0.19999999f (not 0.2f) keeps the rule's results bit for bit as they were.
                float t = 0.8f * p[lm::LeftShoulder].y + 0.19999999f * p[lm::LeftHip].y;
                l = t > p[lm::LeftWrist].y;
                r = t > p[lm::RightWrist].y;
            }
            last_ = std::pair{l, r};
        } else {
            last_.reset();
        }
        return decide(at);
    }

    // The verdicts of the last update again, taken at `at`: the pose it saw is still the newest
    // one known (nothing again when it had no pose, but the window moves on).
    std::optional<unsigned> repeat(time_point at) { return decide(at); }

    // Verdicts that no hand is up, taken at `at` (not before the last one): time in which no
    // hand was seen up.
    std::optional<unsigned> no_hand_seen(time_point at) {
        last_ = std::pair{false, false};
        return decide(at);
    }

    // When the newest verdict was taken, if the window holds any.
    std::optional<time_point> newest() const {
        if (left_.empty()) return std::nullopt;
        return left_.samples().back().first;
    }

    // The answer in force: how many hands are up, and which (left, right).
    unsigned count() const { return unsigned(state_.first) + unsigned(state_.second); }
    std::pair<bool, bool> hands_up() const { return state_; }

    float left_dot() const { return left_dot_; }
    float right_dot() const { return right_dot_; }

private:
    // Takes the last verdicts (if the last update had a pose) at `at` and gives the answer.
    std::optional<unsigned> decide(time_point at) {
        if (last_) {
            left_.push(last_->first, at);
            right_.push(last_->second, at);
            // Fewer than two verdicts with a pose in view: this loop did not run for a whole
            // window (a machine under load) or the pose has only just come back. Nothing says
            // the hands moved, so the answer holds until a second verdict is in.
            if (left_.size() < 2) return std::nullopt;
        } else {
            left_.evict(at);
            right_.evict(at);
        }
        std::pair<bool, bool> now{held(up(left_), left_since_, at), held(up(right_), right_since_, at)};
        if (now == state_) return std::nullopt;
        state_ = now;
        return count();
    }

    // A side up in the window counts once it has been so for the hold (at once without one).
    bool held(bool window_up, std::optional<time_point>& since, time_point at) const {
        if (!window_up) {
            since.reset();
            return false;
        }
        if (!since) since = at;
        return at - *since >= hold_;
    }

    // A forearm counts as raised when it points upwards at least this much (about 17
    // degrees above the horizontal); for the raise rule, about 30 degrees.
    static constexpr float MIN_FOREARM_DOT = 0.3f;
    static constexpr float MIN_RAISE_DOT = 0.5f;
    // The least visibility of a wrist or elbow that the raise rule takes as seen.
    static constexpr float MIN_SEEN = 0.5f;

    // The y component of the unit vector from wrist to elbow (y grows downwards): positive
    // when the wrist is above the elbow. NaN positions give NaN, which fails every test.
    static float forearm_up(quorvin_mediapipe::data::Point2D elbow, quorvin_mediapipe::data::Point2D wrist) {
        float dx = elbow.x - wrist.x, dy = elbow.y - wrist.y;
        return dy / std::sqrt(dx * dx + dy * dy);
    }
    static bool up(const quorvin_utils::TimeBuf<bool, Clock>& b) {
        size_t yes = 0;
        for (auto& s : b.samples()) yes += s.second;
        return b.size() >= 2 && yes > (2 * b.size()) / 3;
    }

    quorvin_utils::TimeBuf<bool, Clock> left_{WINDOW};
    quorvin_utils::TimeBuf<bool, Clock> right_{WINDOW};
    float left_dot_ = 0, right_dot_ = 0;
    std::pair<bool, bool> state_{false, false};
    std::optional<std::pair<bool, bool>> last_;  // the last update's verdicts, if it had a pose
    std::optional<time_point> left_since_, right_since_;  // since when the window says up
    HandRule rule_;
    std::chrono::milliseconds hold_{0};
};

// The hand rule counts verdicts, so it weighs time evenly only when verdicts come evenly. A
// loop that passes unevenly (a machine under load, a wake-up for each new pose) weighs some
// moments more than others, and an answer near two thirds (a hand raised again soon after it
// was seen going down) flips back and forth while nothing moves. The grid gives every 5 ms of
// a polling phase exactly one verdict, stamped with its step's time: a pass that comes late
// first repeats the verdicts of the pose it saw last for each step it missed (one window's
// worth at most), a pass that comes early gives none. One answer a pass: a pass whose
// verdicts change the answer and change it back reports nothing; one that ends on other
// hands than it began with reports them, even with as many hands up (one hand for the other).
//
// The rule counts the verdicts that are in its window, so a window that does not cover its
// 300 ms decides on a few: two verdicts 5 ms apart once verdicts start again (a phase begins,
// a visitor comes into view, a body is seen again), or the last moments of a body the
// detector loses, as the older verdicts leave the window. People on the move (someone
// throwing, jumping, walking past) raise an arm for a moment at such times, and that was
// reported as a hand raised. So time in which no hand was seen up counts as such: while no
// hand is up, the grid lays "no hand up" over the part of the window before its first verdict
// that no verdict covers, so a hand must be seen up for two thirds of 300 ms whenever it
// comes up. A step whose newest answer has no body freezes the window (the hands neither rise
// nor fall: a detector that misses a body for an answer or two changes nothing); after a whole
// window without a body, the window is let go, and the hands go down.
template <typename Clock = std::chrono::steady_clock>
class VerdictGrid {
public:
    static constexpr std::chrono::milliseconds STEP{5};

    // "Changed" with the new count, or nothing, like HandIsUp::update.
    std::optional<unsigned> update(HandIsUp<Clock>& hands, const BodyLandmarks* pose) {
        const auto now = Clock::now();
        if (!pose) {
            if (!lost_since_) lost_since_ = now;
            next_.reset();  // no verdicts while no body is seen
            if (now - *lost_since_ <= HandIsUp<Clock>::WINDOW) return std::nullopt;
            const std::pair<bool, bool> before = hands.hands_up();
            hands.update(nullptr, now);  // every verdict has left the window: the hands go down
            return hands.hands_up() == before ? std::nullopt : std::optional<unsigned>(hands.count());
        }
        lost_since_.reset();
        if (!next_) start(hands, now);
        if (now < *next_) return std::nullopt;
        // Steps further back than the window would be evicted at once: skip them.
        constexpr auto kept = HandIsUp<Clock>::WINDOW / STEP + 1;
        if (auto missed = (now - *next_) / STEP; missed > kept) *next_ += (missed - kept) * STEP;
        const std::pair<bool, bool> before = hands.hands_up();
        bool changed = false;
        for (; *next_ + STEP <= now; *next_ += STEP) changed |= hands.repeat(*next_).has_value();
        changed |= hands.update(pose, *next_).has_value();
        *next_ += STEP;
        if (!changed || hands.hands_up() == before) return std::nullopt;
        return hands.count();
    }

    // No verdicts for a while (nobody present, or the loop waits for a command): the next
    // update starts the grid afresh instead of filling the pause.
    void restart() {
        next_.reset();
        lost_since_.reset();
    }

private:
    // The grid's first step at `now`. While no hand is up, the part of the window before it
    // that no verdict covers counts as "no hand up", on the grid's steps.
    void start(HandIsUp<Clock>& hands, typename Clock::time_point now) {
        next_ = now;
        if (hands.count() != 0) return;
        auto at = now - HandIsUp<Clock>::WINDOW;
        if (auto newest = hands.newest(); newest && *newest + STEP > at) at = *newest + STEP;
        for (; at < now; at += STEP) hands.no_hand_seen(at);  // from (0, 0) these change nothing
    }

    std::optional<typename Clock::time_point> next_;
    std::optional<typename Clock::time_point> lost_since_;  // since when no body is seen
};

}  // namespace halvo::activation
