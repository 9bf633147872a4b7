// Person presence rule and worker.
#include "quorvin_mediapipe/person.hpp"

#include <thread>

#include "quorvin_utils/timebuf.hpp"

namespace quorvin_mediapipe::person {

bool is_person(const std::optional<MediapipeModel>& value) {
    const data::BodyLandmarks* body = data::body_of(value);
    if (!body || body->points.size() < 29) return false;
    data::BodyLandmarks d = body->in_detector_space();
    const auto& p = d.points;
    return p[7].x > p[8].x && p[12].y > p[8].y && p[11].y > p[7].y && p[11].x > p[12].x &&
           p[24].y > p[12].y && p[23].y > p[11].y && p[28].y > p[26].y && p[26].y > p[24].y &&
           p[27].y > p[25].y && p[25].y > p[23].y;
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
        const std::optional<MediapipeModel>* fresh = input_.recv_timeout(std::chrono::milliseconds(10));
        value = fresh ? fresh : input_.read();
    }
}

}  // namespace quorvin_mediapipe::person
