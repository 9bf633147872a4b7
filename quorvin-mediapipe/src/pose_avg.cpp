// Pose averaging worker.
#include "quorvin_mediapipe/pose_avg.hpp"

#include "quorvin_core/log.hpp"

namespace quorvin_mediapipe::pose_avg {

// Feeds received poses to one averager that lives as long as the worker, so its window carries
// over from reading to reading. Only results marked Publish are sent; for a reading held back, the
// output gets nothing.
void AvgMediapipePose::run() {
    auto log = quorvin_core::log::get("quorvin_mediapipe::pose_avg");
    PoseAverager<> averager(min_torso_size_);
    for (;;) {
        const std::optional<MediapipeModel>& reading = input_.recv();
        auto result = averager.update(reading);
        if (data::body_of(reading)) log->debug("torso size {}", result.torso);
        if (result.action == PoseAverager<>::Action::Publish) output_.send(std::move(result.value));
    }
}

}  // namespace quorvin_mediapipe::pose_avg
