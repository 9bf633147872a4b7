// The debug window loop and the drawing of one frame.
#include "halvo/draw.hpp"

#include <SDL2/SDL_ttf.h>

#include <cstdio>

#include "halvo/crop.hpp"
#include "halvo/startup.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_draw/draw.hpp"
#include "quorvin_draw/util.hpp"

// Runs the kiosk's debug window: one thread reads the current video frame and pose, steps the same
// interaction rules as the headless loop, draws the result, then handles mouse and keyboard.
// run_debug owns the arguments and turns an exception into a logged error and an exit; the loop
// itself has no normal end. Order matters within a pass: the pose step precedes the drawing, so
// the picture shows this pass's verdict, and events follow it, so a click appears one frame later.
extern const unsigned char DEBUG_FONT[];
extern const std::size_t DEBUG_FONT_size;

namespace halvo::draw {

namespace qd = quorvin_draw::draw;
using quorvin_mediapipe::data::Point2D;

// Either pointer may be null. Without a frame only the trail is drawn: the hand square is left
// out, and so is the body, whose place depends on the crop's transform.
void draw_debug(SDL_Renderer* renderer, const state::State& state, const quorvin_utils::TimeBuf<Point2D>& trail,
                const quorvin_utils::VideoFrame* frame, const quorvin_mediapipe::data::BodyLandmarks* body) {
    if (frame) {
        quorvin_utils::Crop c = crop::video_crop();
        quorvin_utils::Rect source =
            quorvin_draw::util::rect(static_cast<uint32_t>(c.left), static_cast<uint32_t>(c.top),
                                     static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height));
        // Full width and centred in the 1080 x 1920 drawing area: (1920 - 1080) / 2 = 420 above
        // and below. The landmarks use the transform of this same pair of rectangles, which keeps
        // them on the body when the crop changes.
        quorvin_utils::Rect target{0, 420, 1080, 1080};
        auto t = quorvin_draw::util::subimage_transform(source, target);
        qd::frame(renderer, *frame, source, target, 1.0f);
        if (body) qd::pose_landmarks_thick(renderer, body->with_transform(t), qd::WHITE, 5);
        qd::fill_rect(renderer, {0, 0, 100, 100}, state.hands() != 0 ? qd::GREEN : qd::RED);
    }
    for (auto& [when, p] : trail.samples()) qd::fill_circle(renderer, p, 15, qd::GREEN);
}

namespace {

[[noreturn]] void fail_sdl(const std::string& what) { quorvin_core::fail(what + ": " + SDL_GetError()); }

// Pointer position in the window's 1080 x 1920 drawing coordinates. With a logical size
// set, SDL already gives mouse events in those coordinates: they are taken as they come.
Point2D pointer(int x, int y) { return {static_cast<float>(x), static_cast<float>(y)}; }

void loop(Args& args) {
    auto log = quorvin_core::log::get("halvo");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) fail_sdl("Cannot start the window system");
    SDL_Window* window =
        SDL_CreateWindow("Quorvin", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1080, 1920, SDL_WINDOW_RESIZABLE);
    if (!window) fail_sdl("Cannot open the window");
    // Vsync makes SDL_RenderPresent wait for the display, which paces the loop; it has no sleep of
    // its own.
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) fail_sdl("Cannot create the renderer");
    SDL_RenderSetLogicalSize(renderer, 1080, 1920);

    quorvin_utils::TimeBuf<Point2D> trail(std::chrono::seconds(2));
    state::State state(args.messages, *args.board);
    activation::HandIsUp<> hands(args.config.hand_rule, std::chrono::milliseconds(args.config.hand_hold_ms));
    activation::VerdictGrid<> grid;
    PoseReset reset(args.config.min_shoulder_distance, args.config.reset_time_seconds, args.config.min_shoulder_share);
    if (TTF_Init() != 0) quorvin_core::fail(std::string("Cannot prepare the font: ") + TTF_GetError());
    // SDL reads the font's bytes in place, so the array must outlive the font; the 1 lets SDL_ttf
    // close the stream.
    TTF_Font* font = TTF_OpenFontRW(SDL_RWFromConstMem(DEBUG_FONT, static_cast<int>(DEBUG_FONT_size)), 1, 50);
    if (!font) quorvin_core::fail(std::string("Cannot prepare the font: ") + TTF_GetError());
    bool button_held = false;
    auto watchdog = quorvin_core::service::Watchdog::from_environment();

    for (;;) {
        watchdog.kick();  // this loop is the debug mode's interaction loop
        state::INTERACTION_STATS().loop_passed();
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        trail.evict();
        const quorvin_utils::VideoFrame* frame = args.video.read();
        const auto* body = body_of(args.landmarks.read());
        pose_step(body, true, args.presence->load(std::memory_order_relaxed), reset, hands, grid, state, *args.board);
        draw_debug(renderer, state, trail, frame, body);
        char label[64];
        std::snprintf(label, sizeof label, "%.2f / %.2f", hands.left_dot(), hands.right_dot());
        qd::draw_text(renderer, font, qd::WHITE, label, {300, 160});

        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
                log->info("Exited successfully");
                quorvin_core::exit_now(0);
            }
            if ((e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) && e.button.button == SDL_BUTTON_LEFT) {
                button_held = e.type == SDL_MOUSEBUTTONDOWN;
                if (button_held) {
                    trail.push(pointer(e.button.x, e.button.y));
                    log->info("Clicked");
                }
            } else if (e.type == SDL_MOUSEMOTION && button_held && !trail.empty()) {
                Point2D p = pointer(e.motion.x, e.motion.y);
                // back() is valid because the branch requires a non-empty trail. If the points
                // expire while the button is held, a new press has to start the trail again.
                Point2D last = trail.samples().back().second;
                // Thins out the trail: from (100, 100) a move to (106, 108) is exactly 10 away and
                // is skipped, while (107, 108), about 10.6 away, is kept.
                if (std::hypot(p.x - last.x, p.y - last.y) > 10) trail.push(p);
            } else if (e.type == SDL_QUIT) {
                // Closing the window does not end a kiosk; Escape does.
            }
        }
        SDL_RenderPresent(renderer);
    }
}

}  // namespace

void run_debug(Args args) {
    try {
        loop(args);
    } catch (const std::exception& e) {
        quorvin_core::log::get("halvo")->error("Error: {}", quorvin_core::long_form(e));
        startup::fatal(e);
    }
    // Reached only if fatal returns, so that an error still ends the process with status 1.
    quorvin_core::exit_now(1);
}

}  // namespace halvo::draw
