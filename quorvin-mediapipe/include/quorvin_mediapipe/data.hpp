// Body pose records: validation of a detector answer and the mapping between spaces.
//
// A BodyLandmarks holds its points in frame space with the transform from detector space;
// with_transform(inverse of that transform) brings it back to detector space.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvin_mediapipe/mediapipe.hpp"

namespace quorvin_mediapipe::data {

// MediaPipe's 33 body landmarks by their index in a body's points. Left and right are the
// person's own: facing the camera, their left shoulder is on the picture's right.
namespace landmark {
enum Index : unsigned {
    Nose,
    LeftEyeInner,
    LeftEye,
    LeftEyeOuter,
    RightEyeInner,
    RightEye,
    RightEyeOuter,
    LeftEar,
    RightEar,
    MouthLeft,
    MouthRight,
    LeftShoulder,
    RightShoulder,
    LeftElbow,
    RightElbow,
    LeftWrist,
    RightWrist,
    LeftPinky,
    RightPinky,
    LeftIndex,
    RightIndex,
    LeftThumb,
    RightThumb,
    LeftHip,
    RightHip,
    LeftKnee,
    RightKnee,
    LeftAnkle,
    RightAnkle,
    LeftHeel,
    RightHeel,
    LeftFootIndex,
    RightFootIndex,
    Count  // 33
};
}  // namespace landmark

using mediapipe::MediapipeData;
using mediapipe::Point2D;
using mediapipe::Transform2D;
using mediapipe::Vector3D;

struct BodyLandmarks {
    std::vector<Point2D> points;
    std::vector<Vector3D> points3d;
    // How sure the detector is that each point is in view and not hidden (0 to 1; 1 where its
    // answer says nothing). A point the detector made up (a wrist outside the picture) is low.
    // May be shorter than `points` (a record made elsewhere): the missing ones count as seen.
    std::vector<float> visibility;
    Transform2D transform;

    // Whether point `i` counts as seen (visibility at least `least`).
    bool seen(size_t i, float least = 0.5f) const { return i >= visibility.size() || visibility[i] >= least; }

    // A body from a detector answer, or nothing with the reason in `error`:
    // "No pose data" or "Not a valid body pose detection" (25 or 33 complete landmarks are valid).
    static std::optional<BodyLandmarks> try_from(MediapipeData data, std::string* error = nullptr);

    // Points mapped by t; the record's transform becomes t * transform.
    BodyLandmarks with_transform(const Transform2D& t) const;

    // The record mapped back to detector space (with_transform by the inverse of its own
    // transform, computed so that exact detector values come back exactly).
    BodyLandmarks in_detector_space() const;
};

struct Body {
    BodyLandmarks landmarks;
};

// What the pose workers publish; Body is the one alternative this system uses.
using MediapipeModel = std::variant<Body>;

// The body of an optional model, or nullptr.
inline const BodyLandmarks* body_of(const std::optional<MediapipeModel>& m) {
    if (!m) return nullptr;
    const Body* b = std::get_if<Body>(&*m);
    return b ? &b->landmarks : nullptr;
}

}  // namespace quorvin_mediapipe::data
