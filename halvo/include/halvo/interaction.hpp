// The interaction with the visitor, shared by the headless loop and the debug window:
// what the driver is given, the pose reset and the step each pose takes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "halvo/activation.hpp"
#include "halvo/freeze.hpp"
#include "halvo/view/board.hpp"
#include "halvo/config.hpp"
#include "halvo/state.hpp"
#include "quorvin_core/buf.hpp"
#include "quorvin_core/channel.hpp"
#include "quorvin_mediapipe/data.hpp"

namespace halvo {

using quorvin_mediapipe::data::MediapipeModel;

// What the interaction driver is given.
struct Args {
    quorvin_core::Sender<state::UnityMessage> messages;
    quorvin_core::Receiver<state::UnityCommand> commands;
    Config config;
    std::shared_ptr<std::atomic<bool>> presence;
    std::shared_ptr<std::atomic<bool>> freeze;
    quorvin_core::BufInput<quorvin_utils::VideoFrame> video;
    quorvin_core::BufInput<std::optional<MediapipeModel>> landmarks;
    // Where the photo's picture is handed to the freeze (nothing: the freeze takes the next).
    std::shared_ptr<freeze::FrozenPicture> frozen = nullptr;
    // Where the journey is shown to the live view.
    std::shared_ptr<view::Board> board = std::make_shared<view::Board>();
};

// The pose-reset rule shared by the headless loop and the debug window: a pose that is
// not well placed (shoulders facing the camera and more than `min_shoulder_distance`
// apart, or `min_shoulder_share` of the region's width when set) asks the detector for a
// reset, at most once per `reset_time_seconds`.
class PoseReset {
public:
    PoseReset(float min_shoulder_distance, float reset_time_seconds, std::optional<float> min_shoulder_share = {})
        : min_distance_(min_shoulder_distance), reset_time_(reset_time_seconds), share_(min_shoulder_share) {}
    // The shoulders' least distance for this pose, in the picture's pixels.
    float min_distance(const quorvin_mediapipe::data::BodyLandmarks& pose) const;
    // True when this pose triggered a reset (logged as "Resetting pose: N").
    bool check(const quorvin_mediapipe::data::BodyLandmarks& pose);
    int count() const { return counter_; }

private:
    float min_distance_, reset_time_;
    std::optional<float> share_;
    std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
    int32_t counter_ = 0;
};

// The newest body of a landmark value, or nullptr.
const quorvin_mediapipe::data::BodyLandmarks* body_of(const std::optional<MediapipeModel>* value);

// What each pose does, in the headless loop and in the debug window alike: the pose reset
// (when `may_reset`), then, while a person is present, the hand rule on `grid`'s steps, whose
// changes go to `state` and whose values go to `board`.
void pose_step(const quorvin_mediapipe::data::BodyLandmarks* body, bool may_reset, bool present, PoseReset& reset,
               activation::HandIsUp<>& hands, activation::VerdictGrid<>& grid, state::State& state, view::Board& board);

// The headless loop (front-end commands and messages).
[[noreturn]] void headless_loop(Args args);

}  // namespace halvo
