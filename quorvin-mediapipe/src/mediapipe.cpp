// Transform2D arithmetic and the Vector3D JSON form.
#include "quorvin_mediapipe/mediapipe.hpp"

#include <charconv>
#include <cmath>

namespace quorvin_mediapipe::mediapipe {

// Does affine 2D arithmetic on a row-major 3x3 matrix and writes floats and 3D points as JSON.
// translate and scale fill in only their own two cells and rely on a default Transform2D being the
// identity. Products chain such steps, the right operand acting first, and apply and apply_inverse
// read only the top two rows. On the JSON side, to_json wraps append_json, which sends each
// coordinate through append_float.
Transform2D Transform2D::translate(Point2D by) {
    Transform2D t;
    t.m_[2] = by.x;
    t.m_[5] = by.y;
    return t;
}

Transform2D Transform2D::scale(Point2D f) {
    Transform2D t;
    t.m_[0] = f.x;
    t.m_[4] = f.y;
    return t;
}

Transform2D Transform2D::operator*(const Transform2D& r) const {
    Transform2D out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += m_[i * 3 + k] * r.m_[k * 3 + j];
            out.m_[i * 3 + j] = s;
        }
    return out;
}

Transform2D Transform2D::inverse() const {
    // Affine inverse: invert the 2x2 part, then the translation.
    float a = m_[0], b = m_[1], c = m_[3], d = m_[4], tx = m_[2], ty = m_[5];
    // Must not be zero: a transform that scales by 0 on either axis has no inverse.
    float det = a * d - b * c;
    Transform2D out;
    out.m_[0] = d / det;
    out.m_[1] = -b / det;
    out.m_[3] = -c / det;
    out.m_[4] = a / det;
    // The inverse shift is the old shift sent through the inverted 2x2 part and negated: for scale
    // (2, 3) and shift (10, 20), m_[2] is -(0.5 * 10) = -5.
    out.m_[2] = -(out.m_[0] * tx + out.m_[1] * ty);
    out.m_[5] = -(out.m_[3] * tx + out.m_[4] * ty);
    return out;
}

Point2D Transform2D::apply(Point2D p) const {
    return {m_[0] * p.x + m_[1] * p.y + m_[2], m_[3] * p.x + m_[4] * p.y + m_[5]};
}

Point2D Transform2D::apply_inverse(Point2D p) const {
    float a = m_[0], b = m_[1], c = m_[3], d = m_[4];
    // Takes the shift off first, then solves the 2x2 part directly, which saves building the
    // inverse matrix for a single point.
    float qx = p.x - m_[2], qy = p.y - m_[5];
    float det = a * d - b * c;
    return {(d * qx - b * qy) / det, (a * qy - c * qx) / det};
}

void append_float(std::string& out, float f) {
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);  // shortest form that reads back to f
    std::string_view s(buf, static_cast<size_t>(end - buf));
    out += s;
    // Whole numbers get a fraction so that they still read as floats: 279 becomes 279.0, while
    // 1e-07 already has an exponent and stays as it is.
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json(std::string& out, const Vector3D& v) {
    out += "{\"x\":";
    append_float(out, v.x);
    out += ",\"y\":";
    append_float(out, v.y);
    out += ",\"z\":";
    append_float(out, v.z);
    out += '}';
}

std::string to_json(const Vector3D& v) {
    std::string out;
    append_json(out, v);
    return out;
}

}  // namespace quorvin_mediapipe::mediapipe
