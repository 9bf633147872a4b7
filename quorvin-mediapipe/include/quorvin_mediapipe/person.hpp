// IsPersonPose: keeps a shared flag equal to the majority, over the last 500 ms, of the
// verdict "a person stands facing the camera, ears to ankles in view".
//
// The worker wakes on each new pose and at least every 10 ms, so the flag reflects the
// share of the last half second in which the latest landmarks showed a person.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/pose_new.hpp"

namespace quorvin_mediapipe::person {

using data::MediapipeModel;

// The geometric rule: ten strict comparisons in detector space. Bodies without knees and
// ankles (fewer than 29 points) are not a whole person.
bool is_person(const std::optional<MediapipeModel>& value);

class IsPersonPose : public quorvin_core::Worker, public quorvin_core::GetBufInput<std::optional<MediapipeModel>> {
public:
    IsPersonPose() : output_(std::make_shared<std::atomic<bool>>(false)) {}
    std::shared_ptr<std::atomic<bool>> get_output() const { return output_; }
    pose_new::PoseInput& buf_input() override { return input_; }
    [[noreturn]] void run() override;

private:
    std::shared_ptr<std::atomic<bool>> output_;
    pose_new::PoseInput input_;
};

}  // namespace quorvin_mediapipe::person
