// Debug mode: a portrait window that shows the video crop, the skeleton, the hand state
// and a click trail instead of driving the front-end.
#pragma once

#include <SDL2/SDL.h>

#include <optional>

#include "halvo/interaction.hpp"
#include "quorvin_utils/timebuf.hpp"

namespace halvo::draw {

// Draws one frame's picture: the crop scaled into the 1080 x 1080 square at y 420, the
// skeleton on it, the status square (green when hands are up), then the click trail.
void draw_debug(SDL_Renderer* renderer, const state::State& state,
                const quorvin_utils::TimeBuf<quorvin_mediapipe::data::Point2D>& trail,
                const quorvin_utils::VideoFrame* frame, const quorvin_mediapipe::data::BodyLandmarks* body);

// Opens the window (1080 x 1920, "Quorvin", resizable, vsync) and runs the loop until
// Escape ("Exited successfully", status 0) or an error (status 1). Never returns.
[[noreturn]] void run_debug(Args args);

}  // namespace halvo::draw
