// Turning camera pictures upright: the geometry, and RGBA pixels moved tile by tile.
#include "quorvin_image/ffmpeg/orient.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quorvin_core/error.hpp"

namespace quorvin_image::ffmpeg {

using quorvin_utils::Crop;

namespace {

// Where upright pixel (x, y) of the upright picture comes from in a w x h camera picture.
std::pair<int64_t, int64_t> camera_pixel(const Orientation& o, int64_t x, int64_t y, int64_t w, int64_t h) {
    if (o.mirror) x = int64_t(o.upright_width(uint32_t(w), uint32_t(h))) - 1 - x;
    switch (o.rotation) {
        case 90:
            return {y, h - 1 - x};
        case 180:
            return {w - 1 - x, h - 1 - y};
        case 270:
            return {w - 1 - y, x};
        default:
            return {x, y};
    }
}

// Where camera pixel (x, y) goes in the upright picture.
std::pair<int64_t, int64_t> upright_pixel(const Orientation& o, int64_t x, int64_t y, int64_t w, int64_t h) {
    int64_t ux, uy;
    switch (o.rotation) {
        case 90:
            ux = h - 1 - y, uy = x;
            break;
        case 180:
            ux = w - 1 - x, uy = h - 1 - y;
            break;
        case 270:
            ux = y, uy = w - 1 - x;
            break;
        default:
            ux = x, uy = y;
    }
    if (o.mirror) ux = int64_t(o.upright_width(uint32_t(w), uint32_t(h))) - 1 - ux;
    return {ux, uy};
}

// The rectangle spanned by the images of a rectangle's two opposite corners.
template <typename Map>
Crop mapped(const Crop& c, Map map) {
    if (c.width == 0 || c.height == 0) return Crop{};
    auto [x0, y0] = map(int64_t(c.left), int64_t(c.top));
    auto [x1, y1] = map(int64_t(c.left + c.width - 1), int64_t(c.top + c.height - 1));
    return Crop{size_t(std::min(y0, y1)), size_t(std::min(x0, x1)), size_t(std::abs(x1 - x0) + 1),
                size_t(std::abs(y1 - y0) + 1)};
}

// Pixels are copied in square tiles: reading a camera column into an upright row walks the
// picture's rows, and a tile keeps the rows it touches in the cache.
constexpr size_t TILE = 32;

}  // namespace

bool valid_rotation(int64_t rotation) { return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270; }

Crop Orientation::to_camera(const Crop& upright, uint32_t w, uint32_t h) const {
    return mapped(upright, [&](int64_t x, int64_t y) { return camera_pixel(*this, x, y, w, h); });
}

Crop Orientation::to_upright(const Crop& camera, uint32_t w, uint32_t h) const {
    return mapped(camera, [&](int64_t x, int64_t y) { return upright_pixel(*this, x, y, w, h); });
}

void turn_pixels(const quorvin_utils::VideoFrame& rgba, const Crop& camera_part, uint32_t w, uint32_t h,
                 const Orientation& o, uint8_t* out, size_t out_stride) {
    const Crop up = o.to_upright(camera_part, w, h);
    if (up.width == 0 || up.height == 0) return;
    // The camera pixel of the upright part's first pixel, and how far the next one to the
    // right and the next one down lie from it, in bytes.
    const auto stride = static_cast<ptrdiff_t>(rgba.stride());
    auto [x0, y0] = camera_pixel(o, int64_t(up.left), int64_t(up.top), w, h);
    auto [xr, yr] = camera_pixel(o, int64_t(up.left) + (up.width > 1), int64_t(up.top), w, h);
    auto [xd, yd] = camera_pixel(o, int64_t(up.left), int64_t(up.top) + (up.height > 1), w, h);
    const uint8_t* base = rgba.row(size_t(y0), size_t(x0));
    const ptrdiff_t right = (xr - x0) * 4 + (yr - y0) * stride, down = (xd - x0) * 4 + (yd - y0) * stride;
    for (size_t ti = 0; ti < up.height; ti += TILE) {
        const size_t rows = std::min(TILE, up.height - ti);
        for (size_t tj = 0; tj < up.width; tj += TILE) {
            const size_t cols = std::min(TILE, up.width - tj);
            for (size_t i = ti; i < ti + rows; ++i) {
                const uint8_t* s = base + ptrdiff_t(i) * down + ptrdiff_t(tj) * right;
                uint8_t* d = out + i * out_stride + tj * 4;
                for (size_t j = 0; j < cols; ++j, s += right, d += 4) std::memcpy(d, s, 4);
            }
        }
    }
}

quorvin_utils::VideoFrame turned_whole(const quorvin_utils::VideoFrame& rgba, const Orientation& o) {
    const uint32_t w = rgba.width(), h = rgba.height();
    if (o.identity() || !rgba.has_data()) return rgba;
    const Crop held = rgba.held();
    if (held.left != 0 || held.top != 0 || held.width != w || held.height != h)
        quorvin_core::fail("A picture to turn whole holds only a part of itself");
    const uint32_t uw = o.upright_width(w, h), uh = o.upright_height(w, h);
    std::vector<uint8_t> out(size_t(uw) * uh * 4);
    turn_pixels(rgba, Crop{0, 0, w, h}, w, h, o, out.data(), size_t(uw) * 4);
    return quorvin_utils::VideoFrame::raw(uw, uh, size_t(uw) * 4, std::move(out));
}

}  // namespace quorvin_image::ffmpeg
