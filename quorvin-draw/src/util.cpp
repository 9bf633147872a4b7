// Rectangle and transform arithmetic.
#include "quorvin_draw/util.hpp"

namespace quorvin_draw::util {

// Takes whole pixels; a float holds integers exactly up to 16,777,216.
Rect rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(width), static_cast<float>(height)};
}

Transform2D subimage_transform(const Rect& source, const Rect& target) {
    // Applied right to left: source corner to the origin, scale, then out to the target corner.
    // The source's width and height must not be zero.
    return Transform2D::translate({target.x, target.y}) *
           Transform2D::scale({target.width / source.width, target.height / source.height}) *
           Transform2D::translate({-source.x, -source.y});
}

}  // namespace quorvin_draw::util
