// Rectangle and transform arithmetic for drawing a cut-out of the video into the window.
#pragma once

#include <cstdint>

#include "quorvin_mediapipe/mediapipe.hpp"
#include "quorvin_utils/crop.hpp"

namespace quorvin_draw::util {

using quorvin_mediapipe::mediapipe::Transform2D;
using quorvin_utils::Rect;

Rect rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Maps `source` onto `target`: translate(target) * scale(target size / source size) * translate(-source).
Transform2D subimage_transform(const Rect& source, const Rect& target);

}  // namespace quorvin_draw::util
