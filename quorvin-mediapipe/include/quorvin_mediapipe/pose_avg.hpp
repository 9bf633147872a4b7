// AvgMediapipePose: publishes the point-by-point mean of the body readings of the last
// 100 ms; depth and transform come from the newest reading. Readings whose mean torso is
// not longer than min_torso_size are held back (the output keeps its previous value).
#pragma once

#include <chrono>
#include <optional>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "quorvin_utils/timebuf.hpp"

namespace quorvin_mediapipe::pose_avg {

using data::MediapipeModel;
using pose_new::PoseInput;
using pose_new::PoseOutput;

// The averaging step, without threads: feed readings, get what to publish.
template <typename Clock = std::chrono::steady_clock>
class PoseAverager {
public:
    enum class Action { Publish, HoldBack };
    struct Result {
        Action action;
        std::optional<MediapipeModel> value;
        float torso = 0;
    };

    explicit PoseAverager(float min_torso_size) : min_torso_size_(min_torso_size) {}

    Result update(const std::optional<MediapipeModel>& reading);

private:
    float min_torso_size_;
    quorvin_utils::TimeBuf<std::vector<data::Point2D>, Clock> window_{std::chrono::milliseconds(100)};
};

class AvgMediapipePose : public quorvin_core::Worker,
                         public quorvin_core::GetBufInput<std::optional<MediapipeModel>>,
                         public quorvin_core::GetBufOutput<std::optional<MediapipeModel>> {
public:
    explicit AvgMediapipePose(float min_torso_size = 0.0f) : min_torso_size_(min_torso_size) {}
    PoseInput& buf_input() override { return input_; }
    PoseOutput& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    PoseOutput output_;
    PoseInput input_;
    float min_torso_size_;
};

template <typename Clock>
typename PoseAverager<Clock>::Result PoseAverager<Clock>::update(const std::optional<MediapipeModel>& reading) {
    const data::BodyLandmarks* body = data::body_of(reading);
    if (!body) return {Action::Publish, std::nullopt};
    window_.push(body->points);
    std::vector<data::Point2D> mean(body->points.size());
    for (auto& [when, points] : window_.samples()) {
        if (points.size() < mean.size()) mean.resize(points.size());
        for (size_t i = 0; i < mean.size(); ++i) {
            mean[i].x += points[i].x;
            mean[i].y += points[i].y;
        }
    }
    float n = static_cast<float>(window_.size());
    for (auto& p : mean) {
        p.x /= n;
        p.y /= n;
    }
    // A record too short for the torso rule counts as no body.
    namespace lm = data::landmark;
    if (mean.size() <= lm::RightHip) return {Action::Publish, std::nullopt};
    // The torso: right shoulder to right hip.
    float dx = mean[lm::RightShoulder].x - mean[lm::RightHip].x, dy = mean[lm::RightShoulder].y - mean[lm::RightHip].y;
    float torso = std::sqrt(dx * dx + dy * dy);
    if (!(torso > min_torso_size_) && !std::isnan(torso)) return {Action::HoldBack, std::nullopt, torso};
    data::BodyLandmarks out;
    out.transform = body->transform;
    out.visibility = body->visibility;  // the newest reading's: what the detector sees now
    // Readings of different lengths in one window: entries without a mean point are dropped.
    size_t n3 = std::min(mean.size(), body->points3d.size());
    for (size_t i = 0; i < n3; ++i) out.points3d.push_back({mean[i].x, mean[i].y, body->points3d[i].z});
    out.points = std::move(mean);
    return {Action::Publish, MediapipeModel{data::Body{std::move(out)}}, torso};
}

}  // namespace quorvin_mediapipe::pose_avg
