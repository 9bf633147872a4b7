// Geometry shared by the pose records (Point2D, Transform2D, Vector3D) and one raw
// answer of the pose detector (MediapipeData).
//
// Detector space: 0 to 1 across the analysed region, y downwards. Frame space: pixels of
// the full video frame. A Transform2D maps one to the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "landmark.pb.h"

namespace quorvin_mediapipe::mediapipe {

struct Point2D {
    float x = 0, y = 0;
    bool operator==(const Point2D&) const = default;
};

// A 2D affine transform held as a 3x3 matrix (row-major; the last row is 0 0 1).
class Transform2D {
public:
    Transform2D() : m_{1, 0, 0, 0, 1, 0, 0, 0, 1} {}
    static Transform2D translate(Point2D by);
    static Transform2D scale(Point2D factors);
    // The transform that applies `rhs` first, then this one.
    Transform2D operator*(const Transform2D& rhs) const;
    Transform2D inverse() const;
    Point2D apply(Point2D p) const;
    // The point that this transform maps onto `p`. Subtracts the translation first, so a
    // region's own corner and centre come back exactly (960 -> 0.5, not 0.49999994).
    Point2D apply_inverse(Point2D p) const;
    const std::array<float, 9>& matrix() const { return m_; }

private:
    std::array<float, 9> m_;
};

struct Vector3D {
    float x = 0, y = 0, z = 0;
};

// Vector3D as compact JSON with 32-bit floats in shortest form: {"x":1.0,"y":2.0,"z":3.0}.
// A value that is not finite is written as null.
std::string to_json(const Vector3D& v);
void append_json(std::string& out, const Vector3D& v);
void append_float(std::string& out, float f);

struct MediapipeData {
    std::optional<::mediapipe::NormalizedLandmarkList> pose_landmarks;
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace quorvin_mediapipe::mediapipe
