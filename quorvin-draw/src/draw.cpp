// Drawing helpers on SDL2: textures for video, triangle geometry for bands and discs.
#include "quorvin_draw/draw.hpp"

#include <cmath>
#include <vector>

#include "quorvin_core/error.hpp"

namespace quorvin_draw::draw {

namespace {
// Clamping comes first, so a component outside 0 to 1 cannot wrap in the 8-bit cast: 1.2 gives
// 255. 0.5 becomes 127.5 and rounds to 128.
SDL_Color sdl(Color c) {
    auto u = [](float v) { return static_cast<Uint8>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    return SDL_Color{u(c.r), u(c.g), u(c.b), u(c.a)};
}

// Without an index list, each three vertices in a row form one triangle, so callers must add them
// in threes. There is no texture; the vertex colours fill the shape.
void triangles(SDL_Renderer* renderer, const std::vector<SDL_Vertex>& v) {
    SDL_RenderGeometry(renderer, nullptr, v.data(), static_cast<int>(v.size()), nullptr, 0);
}

using namespace quorvin_mediapipe::data::landmark;
// Shoulders to hips, legs, arms, and each hand's outline.
constexpr Index BONES[20][2] = {
    {RightShoulder, LeftShoulder}, {RightShoulder, RightHip}, {LeftShoulder, LeftHip},     {RightHip, LeftHip},
    {RightHip, RightKnee},         {RightKnee, RightAnkle},   {LeftHip, LeftKnee},         {LeftKnee, LeftAnkle},
    {LeftShoulder, LeftElbow},     {LeftElbow, LeftWrist},    {RightShoulder, RightElbow}, {RightElbow, RightWrist},
    {RightWrist, RightPinky},      {RightWrist, RightThumb},  {RightPinky, RightIndex},    {RightIndex, RightWrist},
    {LeftWrist, LeftPinky},        {LeftWrist, LeftThumb},    {LeftPinky, LeftIndex},      {LeftIndex, LeftWrist}};
}  // namespace

void frame(SDL_Renderer* renderer, const quorvin_utils::VideoFrame& video, const Rect& source, const Rect& target,
           float opacity) {
    if (!video.has_data()) return;
    // The pixels the frame holds (a window of the picture, or all of it); `source` is in
    // picture coordinates.
    quorvin_utils::Crop held = video.held();
    int w = static_cast<int>(held.width), h = static_cast<int>(held.height);
    if (w == 0 || h == 0) return;
    // RGBA32 means the bytes R, G, B, A in memory order on any machine. The texture has the size
    // of the held pixels, not of the whole picture, and lives for this call only.
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!texture) return;
    // The pitch is the frame's stride, so padded rows need no packing.
    if (SDL_UpdateTexture(texture, nullptr, video.data().data(), static_cast<int>(video.stride())) == 0) {
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        // The opacity goes through the colour conversion for its clamping and rounding: 0.5 gives
        // an alpha of 128. It takes effect because blending was switched on just before.
        SDL_SetTextureAlphaMod(texture, sdl(Color{1, 1, 1, opacity}).a);
        // Moves the region from picture to texture coordinates: with source.x at 320.7 and
        // held.left at 200, the copy starts at column 120. The fraction is cut off before the
        // subtraction.
        SDL_Rect src{static_cast<int>(source.x) - static_cast<int>(held.left),
                     static_cast<int>(source.y) - static_cast<int>(held.top), static_cast<int>(source.width),
                     static_cast<int>(source.height)};
        SDL_FRect dst{target.x, target.y, target.width, target.height};
        SDL_RenderCopyF(renderer, texture, &src, &dst);
    }
    SDL_DestroyTexture(texture);
}

// For a = (10, 0), b = (0, 0) and thickness 3, dx is 10 and w is (0, 3). The corners are (10, 3),
// (0, 3), (0, -3) and (10, -3), a band 6 wide.
std::optional<std::array<Point2D, 4>> band(Point2D a, Point2D b, float thickness) {
    float dx = a.x - b.x, dy = a.y - b.y;
    float len = std::sqrt(dx * dx + dy * dy);
    // Written as a negation so that a NaN length is caught too: every comparison with NaN is
    // false. Infinity passes the first test and is stopped by the second.
    if (!(len > 0) || !std::isfinite(len)) return std::nullopt;  // no direction: the corners would be NaN
    Point2D w{-dy / len * thickness, dx / len * thickness};
    return std::array<Point2D, 4>{Point2D{a.x + w.x, a.y + w.y}, Point2D{b.x + w.x, b.y + w.y},
                                  Point2D{b.x - w.x, b.y - w.y}, Point2D{a.x - w.x, a.y - w.y}};
}

// A disc of 32 triangles that meet at the centre, 96 vertices in all. Each spans 11.25 degrees, so
// at radius 10 the straight edges lie at most about 0.05 inside the true circle.
void fill_circle(SDL_Renderer* renderer, Point2D c, float radius, Color color) {
    constexpr int SEGMENTS = 32;
    SDL_Color col = sdl(color);
    std::vector<SDL_Vertex> v;
    v.reserve(SEGMENTS * 3);
    for (int i = 0; i < SEGMENTS; ++i) {
        // The end angle uses the same formula as the next start angle, so neighbouring triangles
        // share an edge without a gap.
        float a0 = 2 * float(M_PI) * i / SEGMENTS, a1 = 2 * float(M_PI) * (i + 1) / SEGMENTS;
        v.push_back({{c.x, c.y}, col, {0, 0}});
        v.push_back({{c.x + radius * std::cos(a0), c.y + radius * std::sin(a0)}, col, {0, 0}});
        v.push_back({{c.x + radius * std::cos(a1), c.y + radius * std::sin(a1)}, col, {0, 0}});
    }
    triangles(renderer, v);
}

void fill_rect(SDL_Renderer* renderer, const Rect& r, Color color) {
    SDL_Color c = sdl(color);
    // SDL fills without blending by default, which would ignore the alpha. The mode and colour
    // stay set on the renderer after the call.
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
    SDL_FRect f{r.x, r.y, r.width, r.height};
    SDL_RenderFillRectF(renderer, &f);
}

void pose_landmarks_thick(SDL_Renderer* renderer, const BodyLandmarks& body, Color color, float thickness) {
    const auto& p = body.points;
    // The point list may be empty or shorter than the landmark indices, so each index is checked
    // before use. A negative one would turn into a huge size and be refused.
    auto has = [&](int i) { return static_cast<size_t>(i) < p.size(); };
    for (int i : JOINTS) {
        // The dot radius is fixed at 10; thickness affects the bones alone.
        if (has(i)) fill_circle(renderer, p[i], 10, color);
    }
    for (int i : HANDS) {
        if (has(i)) fill_circle(renderer, p[i], 10, color);
    }
    SDL_Color col = sdl(color);
    // All bones are collected and drawn in one call, at most 20 times 6 vertices. They come after
    // the dots and so lie over them.
    std::vector<SDL_Vertex> v;
    for (auto& bone : BONES) {
        if (!has(bone[0]) || !has(bone[1])) continue;
        auto q = band(p[bone[0]], p[bone[1]], thickness);
        if (!q) continue;  // both ends at one place: the joint dots show it
        // Splits the four corners into two triangles along the diagonal from corner 0 to corner 2.
        // This relies on band() returning the corners in order around the outline.
        for (int k : {0, 1, 2, 0, 2, 3}) v.push_back({{(*q)[k].x, (*q)[k].y}, col, {0, 0}});
    }
    triangles(renderer, v);
}

void draw_text(SDL_Renderer* renderer, TTF_Font* font, Color color, const std::string& text, Point2D position) {
    if (text.empty()) return;
    int w = 0, h = 0;
    if (TTF_SizeUTF8(font, text.c_str(), &w, &h) != 0)
        quorvin_core::fail(std::string("Cannot lay out text: ") + TTF_GetError());
    SDL_Surface* surface = TTF_RenderUTF8_Blended(font, text.c_str(), sdl(color));
    if (!surface) return;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    if (texture) {
        // The measured width sets the left edge: 100 wide at position.x 320 starts at 270. The
        // size comes from the rendered surface, so the text is not stretched.
        SDL_FRect dst{position.x - static_cast<float>(w) / 2, position.y, static_cast<float>(surface->w),
                      static_cast<float>(surface->h)};
        SDL_RenderCopyF(renderer, texture, nullptr, &dst);
        SDL_DestroyTexture(texture);
    }
    // The texture has its own copy of the pixels, and the surface is released here even when no
    // texture could be made.
    SDL_FreeSurface(surface);
}

}  // namespace quorvin_draw::draw
