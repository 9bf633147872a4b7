// Raised-hand detection (HandIsUp); the photo freeze is in freeze.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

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
template <typename Clock = std::chrono::steady_clock>
class HandIsUp {
public:
    explicit HandIsUp(bool use_dot) : use_dot_(use_dot) {}

    // "Changed" with the new count, or nothing when the answer stays the same. Poses with
    // fewer than 24 points count as no pose.
    std::optional<unsigned> update(const BodyLandmarks* pose) {
        namespace lm = quorvin_mediapipe::data::landmark;
        if (pose && pose->points.size() > lm::LeftHip) {
            BodyLandmarks d = pose->in_detector_space();
            const auto& p = d.points;
            bool l, r;
            if (use_dot_) {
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
            left_.push(l);
            right_.push(r);
            // Fewer than two verdicts with a pose in view: this loop did not run for a whole
            // window (a machine under load) or the pose has only just come back. Nothing says
            // the hands moved, so the answer holds until a second verdict is in.
            if (left_.size() < 2) return std::nullopt;
        } else {
            left_.evict();
            right_.evict();
        }
        std::pair<bool, bool> now{up(left_), up(right_)};
        if (now == state_) return std::nullopt;
        state_ = now;
        return unsigned(now.first) + unsigned(now.second);
    }

    float left_dot() const { return left_dot_; }
    float right_dot() const { return right_dot_; }

private:
    // A forearm counts as raised when it points upwards at least this much (about 17
    // degrees above the horizontal).
    static constexpr float MIN_FOREARM_DOT = 0.3f;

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

    quorvin_utils::TimeBuf<bool, Clock> left_{std::chrono::milliseconds(300)};
    quorvin_utils::TimeBuf<bool, Clock> right_{std::chrono::milliseconds(300)};
    float left_dot_ = 0, right_dot_ = 0;
    std::pair<bool, bool> state_{false, false};
    bool use_dot_;
};

}  // namespace halvo::activation
