// Body records for tests, built through the same validation as detector answers.
#pragma once

#include <vector>

#include "quorvin_mediapipe/data.hpp"

namespace bodies {

using quorvin_mediapipe::data::BodyLandmarks;
using quorvin_mediapipe::data::MediapipeModel;
using Points = std::vector<std::pair<float, float>>;

// A person facing the camera, arms down (normalised to the analysed region).
inline Points facing() {
    // The order is the detector's 33-point one, with the person's left side at the larger x: 7 and
    // 8 are the ears, 11 and 12 the shoulders, 23 and 24 the hips, 25 to 28 the knees and ankles.
    // Tests alter single entries by these positions.
    return {{0.50, 0.12}, {0.52, 0.10}, {0.53, 0.10}, {0.54, 0.10}, {0.48, 0.10}, {0.47, 0.10}, {0.46, 0.10},
            {0.56, 0.12}, {0.44, 0.12}, {0.52, 0.15}, {0.48, 0.15}, {0.60, 0.25}, {0.40, 0.25}, {0.63, 0.40},
            {0.37, 0.40}, {0.64, 0.52}, {0.36, 0.52}, {0.65, 0.55}, {0.35, 0.55}, {0.64, 0.56}, {0.36, 0.56},
            {0.63, 0.54}, {0.37, 0.54}, {0.56, 0.55}, {0.44, 0.55}, {0.56, 0.72}, {0.44, 0.72}, {0.56, 0.90},
            {0.44, 0.90}, {0.57, 0.93}, {0.43, 0.93}, {0.58, 0.95}, {0.42, 0.95}};
}

// Flips x about the centre without swapping the left and right entries, so the left ear moves from
// 0.56 to 0.44 and the person seems to face away.
inline Points mirrored(Points p) {
    for (auto& [x, y] : p) x = 1.0f - x;
    return p;
}

// The result of try_from is dereferenced unchecked, so `pts` must hold 25 or 33 points. With the
// default region the first point of facing(), (0.50, 0.12), lands at (960, 375).
inline BodyLandmarks body(const Points& pts, uint32_t top = 279, uint32_t left = 560, uint32_t w = 800,
                          uint32_t h = 800) {
    quorvin_mediapipe::mediapipe::MediapipeData d;
    d.top = top;
    d.left = left;
    d.width = w;
    d.height = h;
    d.pose_landmarks.emplace();
    for (auto [x, y] : pts) {
        auto* lm = d.pose_landmarks->add_landmark();
        lm->set_x(x);
        lm->set_y(y);
        lm->set_z(-0.5f);
    }
    return *BodyLandmarks::try_from(std::move(d));
}

// Wraps the body as the detector worker publishes it, always in the default region.
inline std::optional<MediapipeModel> model(const Points& pts) {
    return MediapipeModel{quorvin_mediapipe::data::Body{body(pts)}};
}

}  // namespace bodies
