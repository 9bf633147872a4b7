// Person presence rule and worker.
#include "quorvin_mediapipe/person.hpp"

#include <thread>

#include "quorvin_utils/timebuf.hpp"

namespace quorvin_mediapipe::person {

bool is_person(const std::optional<MediapipeModel>& value) {
    const data::BodyLandmarks* body = data::body_of(value);
    namespace lm = data::landmark;
    if (!body || body->points.size() <= lm::RightAnkle) return false;
    data::BodyLandmarks d = body->in_detector_space();
    const auto& p = d.points;
    // Facing the camera (left ear and shoulder on the picture's right), and upright from
    // the ears down to the ankles (y grows downwards).
    return p[lm::LeftEar].x > p[lm::RightEar].x && p[lm::RightShoulder].y > p[lm::RightEar].y &&
           p[lm::LeftShoulder].y > p[lm::LeftEar].y && p[lm::LeftShoulder].x > p[lm::RightShoulder].x &&
           p[lm::RightHip].y > p[lm::RightShoulder].y && p[lm::LeftHip].y > p[lm::LeftShoulder].y &&
           p[lm::RightAnkle].y > p[lm::RightKnee].y && p[lm::RightKnee].y > p[lm::RightHip].y &&
           p[lm::LeftAnkle].y > p[lm::LeftKnee].y && p[lm::LeftKnee].y > p[lm::LeftHip].y;
}

void IsPersonPose::run() {
    quorvin_utils::TimeBuf<bool> verdicts(std::chrono::milliseconds(500));
    const std::optional<MediapipeModel>* value = input_.read();
    for (;;) {
        verdicts.push(value && is_person(*value));
        output_->store(verdicts.majority());
        if (!input_.connected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        value = input_.fresh_or_latest(std::chrono::milliseconds(10));
    }
}

}  // namespace quorvin_mediapipe::person
