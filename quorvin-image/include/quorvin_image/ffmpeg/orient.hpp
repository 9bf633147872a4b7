// A camera mounted on its side or upside down: the turn (and mirror) that makes its pictures
// upright, and the turning of RGBA pixels.
//
// `rotation` is the clockwise angle by which each camera picture is turned (0, 90, 180 or
// 270), `mirror` turns left and right after it. Everything after the source sees the upright
// picture: a 1920 x 1080 camera turned by 90 gives 1080 x 1920 pictures. Only what is used
// is turned: the region the kiosk works with on every picture; the whole picture when a photo
// or a snapshot asks for it.
#pragma once

#include <cstdint>

#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_image::ffmpeg {

struct Orientation {
    uint32_t rotation = 0;  // clockwise: 0, 90, 180 or 270
    bool mirror = false;

    bool identity() const { return rotation == 0 && !mirror; }
    bool swaps() const { return rotation == 90 || rotation == 270; }
    // The upright picture's size of a camera picture of w x h.
    uint32_t upright_width(uint32_t w, uint32_t h) const { return swaps() ? h : w; }
    uint32_t upright_height(uint32_t w, uint32_t h) const { return swaps() ? w : h; }
    // The part of a w x h camera picture that shows `upright` of the upright picture, and back.
    quorvin_utils::Crop to_camera(const quorvin_utils::Crop& upright, uint32_t w, uint32_t h) const;
    quorvin_utils::Crop to_upright(const quorvin_utils::Crop& camera, uint32_t w, uint32_t h) const;
    bool operator==(const Orientation&) const = default;
};

// True for the rotations a camera can be given: 0, 90, 180, 270.
bool valid_rotation(int64_t rotation);

// The part `camera_part` of a w x h camera picture, held by `rgba` (RGBA, camera coordinates),
// turned upright into `out` (width x height of the upright part, 4 bytes a pixel, rows
// `out_stride` bytes apart).
void turn_pixels(const quorvin_utils::VideoFrame& rgba, const quorvin_utils::Crop& camera_part, uint32_t w,
                 uint32_t h, const Orientation& o, uint8_t* out, size_t out_stride);

// A whole RGBA picture (raw or FFmpeg) turned upright, as a packed raw frame.
quorvin_utils::VideoFrame turned_whole(const quorvin_utils::VideoFrame& rgba, const Orientation& o);

}  // namespace quorvin_image::ffmpeg
