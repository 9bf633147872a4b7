// Drawing helpers on an SDL2 renderer: a video cut-out, a thick skeleton, centred text.
//
// All positions are in the renderer's logical coordinates. Nothing is cached between
// calls: each frame() uploads the whole video frame again.
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <array>
#include <optional>
#include <string>

#include "quorvin_mediapipe/data.hpp"
#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_draw::draw {

using quorvin_mediapipe::data::BodyLandmarks;
using quorvin_mediapipe::data::Point2D;
using quorvin_utils::Rect;

struct Color {
    float r, g, b, a;
};
inline constexpr Color BLACK{0, 0, 0, 1}, WHITE{1, 1, 1, 1}, RED{1, 0, 0, 1}, GREEN{0, 1, 0, 1};

// Draws the `source` region of the frame into `target`, tinted white at `opacity`.
// A frame without pixel data draws nothing; a failure to make the image is not reported.
void frame(SDL_Renderer* renderer, const quorvin_utils::VideoFrame& video, const Rect& source, const Rect& target,
           float opacity);

// The corners of a bone from a to b: A + w, B + w, B - w, A - w with w perpendicular to
// the bone and `thickness` long, so the band is twice the thickness wide. Nothing when the
// two ends coincide (or are not finite): such a bone has no direction.
std::optional<std::array<Point2D, 4>> band(Point2D a, Point2D b, float thickness);

// The points drawn as dots: the body's joints, and the points of the hands.
namespace lm = quorvin_mediapipe::data::landmark;
inline constexpr lm::Index JOINTS[] = {lm::LeftShoulder, lm::RightShoulder, lm::LeftHip,   lm::RightHip,
                                       lm::LeftKnee,     lm::RightKnee,     lm::LeftAnkle, lm::RightAnkle,
                                       lm::LeftElbow,    lm::RightElbow,    lm::LeftWrist, lm::RightWrist};
inline constexpr lm::Index HANDS[] = {lm::LeftWrist,  lm::LeftPinky,  lm::LeftIndex,  lm::LeftThumb,
                                      lm::RightWrist, lm::RightPinky, lm::RightIndex, lm::RightThumb};

// Joint dots, hand dots and the 20 bones of MediaPipe's body; only existing points are drawn.
void pose_landmarks_thick(SDL_Renderer* renderer, const BodyLandmarks& body, Color color, float thickness);

void fill_circle(SDL_Renderer* renderer, Point2D centre, float radius, Color color);
void fill_rect(SDL_Renderer* renderer, const Rect& r, Color color);

// Draws `text` centred horizontally on position.x, its top at position.y. Throws when the
// text cannot be laid out; a drawing failure is ignored.
void draw_text(SDL_Renderer* renderer, TTF_Font* font, Color color, const std::string& text, Point2D position);

}  // namespace quorvin_draw::draw
