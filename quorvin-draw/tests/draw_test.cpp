// Drawing helpers: transform arithmetic, bone bands, and real drawing on a software renderer.
#include <gtest/gtest.h>

#include "quorvin_draw/draw.hpp"
#include "quorvin_draw/util.hpp"

using namespace quorvin_draw;
using quorvin_mediapipe::data::BodyLandmarks;
using quorvin_mediapipe::data::Point2D;

TEST(Util, SubimageTransformMapsCornersAndCentre) {
    // Both scales are 1080 / 800 = 1.35: the centre (960, 679) lies 400 from the source corner on
    // each axis, which becomes 540, and adding (0, 420) gives (540, 960).
    auto t = util::subimage_transform(util::rect(560, 279, 800, 800), util::rect(0, 420, 1080, 1080));
    struct Case {
        Point2D from, to;
    } cases[] = {{{560, 279}, {0, 420}}, {{1360, 1079}, {1080, 1500}}, {{960, 679}, {540, 960}}};
    for (auto& c : cases) {
        auto p = t.apply(c.from);
        EXPECT_NEAR(p.x, c.to.x, 1e-3);
        EXPECT_NEAR(p.y, c.to.y, 1e-3);
    }
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(util::rect(1, 2, 3, 4), (quorvin_utils::Rect{1, 2, 3, 4}));
}

TEST(Draw, BandIsTwiceTheThicknessWide) {
    auto b = *draw::band({100, 100}, {200, 100}, 5);
    // Taking the extremes keeps this check independent of the order of the corners.
    float ys[] = {b[0].y, b[1].y, b[2].y, b[3].y};
    EXPECT_FLOAT_EQ(*std::min_element(ys, ys + 4), 95);
    EXPECT_FLOAT_EQ(*std::max_element(ys, ys + 4), 105);
    auto d = *draw::band({0, 0}, {100, 100}, 5);
    // Corners 0 and 3 must lie at the same end of the band for their distance to be its width.
    float width = std::hypot(d[0].x - d[3].x, d[0].y - d[3].y);
    EXPECT_NEAR(width, 10, 1e-4);
    EXPECT_FALSE(draw::band({7, 7}, {7, 7}, 5));  // no direction
    // Comparisons with NaN are false, so a test for zero length alone would let this through.
    EXPECT_FALSE(draw::band({7, 7}, {NAN, 7}, 5));
}

// A software renderer on a 400 x 400 RGBA surface, so drawing is checked pixel by pixel.
struct Canvas {
    // RGBA32 means bytes in the order R, G, B, A on either endianness, which at() relies on.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 400, 400, 32, SDL_PIXELFORMAT_RGBA32);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    Canvas() {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
    }
    ~Canvas() {
        // The renderer draws into the surface, so it goes first.
        SDL_DestroyRenderer(renderer);
        SDL_FreeSurface(surface);
    }
    std::array<uint8_t, 4> at(int x, int y) {
        // SDL may queue drawing commands; presenting carries them out before the pixels are read.
        SDL_RenderPresent(renderer);
        auto* p = static_cast<uint8_t*>(surface->pixels) + y * surface->pitch + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

static BodyLandmarks body(size_t n) {
    BodyLandmarks b;
    for (size_t i = 0; i < n; ++i) {
        // Each point gets its own row, and the last of 33 lands at (110, 370), still inside the
        // canvas.
        Point2D p{100.0f + 5 * (i % 10), 50.0f + 10 * i};
        b.points.push_back(p);
        b.points3d.push_back({p.x, p.y, 0});
    }
    return b;
}

TEST(Draw, SkeletonOnlyWithExistingPoints) {
    for (size_t n : {0u, 13u, 25u, 33u}) {
        Canvas c;
        BodyLandmarks b = body(n);
        EXPECT_NO_THROW(draw::pose_landmarks_thick(c.renderer, b, draw::WHITE, 5)) << n;
        // Every joint and hand point that exists has its dot; where a missing point would
        // lie, nothing is drawn.
        auto check = [&](int i) {
            // Positions come from a full body, so that a missing point has a place to look at too.
            Point2D p = body(33).points[i];
            if (static_cast<size_t>(i) < n) {
                EXPECT_EQ(c.at(int(p.x), int(p.y))[0], 255) << "point " << i << " of " << n;
            } else if (n == 13 && i >= 20) {
                // With 13 points the last is at y = 170 and point 20 would be at y = 250, well
                // clear of what is drawn; nearer missing points go unchecked.
                EXPECT_EQ(c.at(int(p.x), int(p.y))[0], 0) << "point " << i << " of " << n;
            }
        };
        for (int i : draw::JOINTS) check(i);
        for (int i : draw::HANDS) check(i);
    }
}

TEST(Draw, ABoneWhoseEndsCoincideIsSkipped) {
    Canvas c;
    BodyLandmarks b;
    // With all points in one place every bone has zero length, the case where band gives nothing.
    for (int i = 0; i < 33; ++i) {
        b.points.push_back({200, 200});
        b.points3d.push_back({200, 200, 0});
    }
    draw::pose_landmarks_thick(c.renderer, b, draw::WHITE, 5);
    EXPECT_EQ(c.at(200, 200)[0], 255);  // the dots
    EXPECT_EQ(c.at(20, 20)[0], 0);      // and nothing else
    EXPECT_EQ(c.at(380, 380)[0], 0);
}

TEST(Draw, FrameCutOutScaledIntoTarget) {
    Canvas c;
    std::vector<uint8_t> px(100 * 50 * 4 + 16 * 50, 0);
    // Rows are 416 bytes apart, so a reader assuming 400 would slip four pixels further on each
    // row.
    size_t stride = 100 * 4 + 16;  // padded rows
    for (size_t y = 0; y < 50; ++y)
        for (size_t x = 0; x < 100; ++x) {
            uint8_t* p = &px[y * stride + x * 4];
            p[0] = x < 50 ? 255 : 0;
            p[2] = x < 50 ? 0 : 255;
            p[3] = 255;
        }
    auto frame = quorvin_utils::VideoFrame::raw(100, 50, stride, px);
    // The 50 x 50 cut-out grows fourfold, so canvas pixel (100, 100) shows about frame pixel (75,
    // 25), in the blue half.
    draw::frame(c.renderer, frame, util::rect(50, 0, 50, 50), util::rect(0, 0, 200, 200), 1.0f);
    EXPECT_EQ(c.at(100, 100), (std::array<uint8_t, 4>{0, 0, 255, 255}));  // the right half: blue
    EXPECT_EQ(c.at(300, 300), (std::array<uint8_t, 4>{0, 0, 0, 255}));    // outside the target
    EXPECT_NO_THROW(
        draw::frame(c.renderer, quorvin_utils::VideoFrame(), util::rect(0, 0, 1, 1), util::rect(0, 0, 1, 1), 1));
}

TEST(Draw, TextCentredAndEmptyTextDrawsNothing) {
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font* font = TTF_OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf", 50);
    ASSERT_NE(font, nullptr);
    Canvas c;
    // Drawn first, while the canvas is still black, so that the later text cannot hide a stray
    // mark.
    draw::draw_text(c.renderer, font, draw::WHITE, "", {200, 100});
    EXPECT_EQ(c.at(200, 120)[0], 0);
    draw::draw_text(c.renderer, font, draw::WHITE, "0.00 / 0.00", {200, 100});
    int lit_left = 0, lit_right = 0;
    // The text reads the same on both sides of its slash, so centring should light similar numbers
    // of pixels left and right of 200.
    for (int y = 100; y < 160; ++y)
        for (int x = 0; x < 400; ++x)
            if (c.at(x, y)[0] > 128) (x < 200 ? lit_left : lit_right)++;
    EXPECT_GT(lit_left, 50);
    EXPECT_NEAR(double(lit_left) / lit_right, 1.0, 0.3);  // centred on x = 200
    TTF_CloseFont(font);
}
