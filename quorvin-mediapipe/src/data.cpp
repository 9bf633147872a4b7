// Validation of detector answers and mapping of body records.
#include "quorvin_mediapipe/data.hpp"

namespace quorvin_mediapipe::data {

// Turns a raw detector answer into a body record in frame pixels, and maps such records between
// spaces. Each landmark is scaled by the region's size, then shifted by its corner; the record
// keeps that transform, which lets in_detector_space undo it later. Both mappings go through one
// helper, so the 2D and 3D points stay in step and the visibility is carried over unchanged.
std::optional<BodyLandmarks> BodyLandmarks::try_from(MediapipeData data, std::string* error) {
    Transform2D t = Transform2D::translate({static_cast<float>(data.left), static_cast<float>(data.top)}) *
                    Transform2D::scale({static_cast<float>(data.width), static_cast<float>(data.height)});
    if (!data.pose_landmarks) {
        if (error) *error = "No pose data";
        return std::nullopt;
    }
    BodyLandmarks b;
    b.transform = t;
    for (const auto& lm : data.pose_landmarks->landmark()) {
        // A landmark lacking a coordinate adds to none of the three lists, so they stay equally
        // long and the points after it move down one index.
        if (!lm.has_x() || !lm.has_y() || !lm.has_z()) continue;
        Point2D p = t.apply({lm.x(), lm.y()});
        b.points.push_back(p);
        b.points3d.push_back({p.x, p.y, lm.z()});
        b.visibility.push_back(lm.has_visibility() ? lm.visibility() : 1.0f);
    }
    // Counts the points kept, not the landmarks sent: 33 landmarks with one skipped leave 32 and
    // are refused.
    if (b.points.size() != 25 && b.points.size() != 33) {
        if (error) *error = "Not a valid body pose detection";
        return std::nullopt;
    }
    return b;
}

namespace {
// The record with every point (2D and 3D alike) mapped by `f`; depth unchanged.
template <typename F>
BodyLandmarks map_points(const BodyLandmarks& b, F f) {
    BodyLandmarks out;
    out.visibility = b.visibility;
    out.points.reserve(b.points.size());
    out.points3d.reserve(b.points3d.size());
    for (const Point2D& p : b.points) out.points.push_back(f(p));
    for (const Vector3D& v : b.points3d) {
        Point2D p = f(Point2D{v.x, v.y});
        out.points3d.push_back({p.x, p.y, v.z});
    }
    return out;
}
}  // namespace

BodyLandmarks BodyLandmarks::with_transform(const Transform2D& t) const {
    BodyLandmarks out = map_points(*this, [&](Point2D p) { return t.apply(p); });
    // The old transform goes on the right because it was applied first; apply_inverse then undoes
    // both steps at once.
    out.transform = t * transform;
    return out;
}

BodyLandmarks BodyLandmarks::in_detector_space() const {
    // Its transform is the identity.
    return map_points(*this, [&](Point2D p) { return transform.apply_inverse(p); });
}

}  // namespace quorvin_mediapipe::data
