// Crop: the rectangle cut out of a video frame, and its float form for drawing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin_utils {

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Crop {
    size_t top = 0;
    size_t left = 0;
    size_t width = 0;
    size_t height = 0;

    Rect rect() const {
        return Rect{static_cast<float>(left), static_cast<float>(top), static_cast<float>(width),
                    static_cast<float>(height)};
    }

    // The crop shrunk to what lies inside a frame of the given size (top and left moved no
    // further than the frame's edge), then its width rounded down to a multiple of 16.
    // Every user that reads rows from a frame (the detector request, the video sender,
    // VideoFrame::crop) uses this, so nothing is ever read outside a frame.
    Crop fitted(size_t frame_width, size_t frame_height) const {
        Crop c = *this;
        if (c.top > frame_height) c.top = frame_height;
        if (c.left > frame_width) c.left = frame_width;
        if (c.height > frame_height - c.top) c.height = frame_height - c.top;
        if (c.width > frame_width - c.left) c.width = frame_width - c.left;
        c.width &= ~size_t{15};
        return c;
    }

    bool operator==(const Crop&) const = default;
};

}  // namespace quorvin_utils
