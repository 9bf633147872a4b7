// The interaction with the visitor: the pose reset, each pose's step, the headless loop.
#include "halvo/interaction.hpp"

#include <algorithm>

#include <cmath>
#include <thread>

#include "halvo/button.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "quorvin_utils/text.hpp"

namespace halvo {

using namespace std::chrono_literals;
using quorvin_mediapipe::data::BodyLandmarks;

float PoseReset::min_distance(const BodyLandmarks& pose) const {
    if (!share_) return min_distance_;
    // The region's width: the length of the detector's x axis in the picture (turned too,
    // for a camera on its side).
    const auto& m = pose.transform.matrix();
    return *share_ * std::hypot(m[0], m[3]);
}

bool PoseReset::check(const BodyLandmarks& pose) {
    namespace lm = quorvin_mediapipe::data::landmark;
    if (pose.points.size() <= lm::RightShoulder) return false;  // too short for the rule: no pose
    auto left = pose.points[lm::LeftShoulder], right = pose.points[lm::RightShoulder];
    float dx = left.x - right.x, dy = left.y - right.y;
    // Facing the camera, with the shoulders far enough apart (the visitor is close enough).
    bool well_placed = left.x > right.x && std::sqrt(dx * dx + dy * dy) > min_distance(pose);
    if (well_placed) return false;
    auto now = std::chrono::steady_clock::now();
    if (!(std::chrono::duration<float>(now - clock_).count() > reset_time_)) return false;
    ++counter_;
    quorvin_core::log::get("halvo")->info("Resetting pose: {}", counter_);
    quorvin_mediapipe::pose_new::RESET_POSE() = true;
    clock_ = now;
    return true;
}

const BodyLandmarks* body_of(const std::optional<MediapipeModel>* value) {
    return value ? quorvin_mediapipe::data::body_of(*value) : nullptr;
}

void pose_step(const BodyLandmarks* body, bool may_reset, bool present, PoseReset& reset, activation::HandIsUp<>& hands,
               activation::VerdictGrid<>& grid, state::State& state, view::Board& board) {
    // A button press is a hand raised for its hold, seen or not; when it ends, the pose's
    // verdict holds again. Each loop (headless, debug window) runs on a thread of its own.
    thread_local bool button_up = false;
    if (button::held(std::chrono::steady_clock::now())) {
        if (!button_up) state.report_hands(std::max(1u, hands.count()));
        button_up = true;
        return;
    }
    if (button_up) {
        button_up = false;
        state.report_hands(hands.count());
    }
    if (may_reset && body) reset.check(*body);
    state::INTERACTION_STATS().visitor_present.store(present, std::memory_order_relaxed);
    if (present) {
        state::INTERACTION_STATS().last_presence_s.store(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
            std::memory_order_relaxed);
    }
    if (!present) {
        grid.restart();  // the time nobody was present gives no verdicts
        return;
    }
    if (auto changed = grid.update(hands, body)) state.report_hands(*changed);
    board.hands(hands.left_dot(), hands.right_dot());
}

namespace {

// The polling loop wakes at least once a step of the verdict grid, so that the hand rule's
// 300 ms window gets its verdicts on time even when no new pose comes.
constexpr auto POLL_WAKE_UP = activation::VerdictGrid<>::STEP;

enum class Phase { Activation, Photo };

// The picture a photo keeps, whole: a camera's frame holds only the crop's window in RGBA,
// and the crop may change before the confirmation cuts the photo out of it (and the frozen
// video shows the crop in force). Converted once a visitor.
std::shared_ptr<const quorvin_utils::VideoFrame> whole_picture(std::shared_ptr<const quorvin_utils::VideoFrame> p) {
    if (!p || !p->is_window()) return p;
    try {
        return std::make_shared<const quorvin_utils::VideoFrame>(p->whole());
    } catch (const std::exception& e) {
        quorvin_core::log::get("halvo")->error(
            "Cannot convert the photo's whole picture ({}); the photo keeps the "
            "crop's window",
            quorvin_core::long_form(e));
        return p;
    }
}

// Runs until a command is waiting. It wakes on each new pose and at least every 5 ms, so it
// keeps every decision of a loop that polls without pause (the hand buffers receive a
// verdict every 5 ms on the grid, however the passes fall) without burning a core.
void polling(Args& args, state::State& state, activation::HandIsUp<>& hands, PoseReset& reset, Phase phase,
             quorvin_core::service::Watchdog& watchdog) {
    const std::optional<MediapipeModel>* value = args.landmarks.read();
    activation::VerdictGrid<> grid;  // the wait for this command gave no verdicts
    for (;;) {
        watchdog.kick();
        state::INTERACTION_STATS().loop_passed();
        pose_step(body_of(value), phase == Phase::Activation, args.presence->load(std::memory_order_relaxed), reset,
                  hands, grid, state, *args.board);
        state.apply_message_rule();
        if (!args.commands.empty()) return;
        value = args.landmarks.fresh_or_latest(POLL_WAKE_UP);
    }
}

}  // namespace

void headless_loop(Args args) {
    auto log = quorvin_core::log::get("halvo");
    state::State state(args.messages, *args.board);
    activation::HandIsUp<> hands(args.config.hand_rule, std::chrono::milliseconds(args.config.hand_hold_ms));
    PoseReset reset(args.config.min_shoulder_distance, args.config.reset_time_seconds, args.config.min_shoulder_share);
    // The service manager's watchdog is fed from this loop alone: a loop that stops is
    // stopped and restarted by the manager.
    auto watchdog = quorvin_core::service::Watchdog::from_environment();
    auto& stats = state::INTERACTION_STATS();
    // The loop passes at least once a second, so that a health check sees it run.
    const auto wake = std::min<std::chrono::milliseconds>(watchdog.kick_within(), 1s);
    for (;;) {
        watchdog.kick();
        stats.loop_passed();
        std::optional<state::UnityCommand> command = args.commands.recv_timeout(wake);
        if (!command && !args.commands.disconnected()) continue;  // no command yet
        if (!command) {
            log->error("Error receiving unity command. Cause : {}", "receiving on an empty and disconnected channel");
            std::this_thread::sleep_for(100ms);  // the receiver is gone for good; don't spin
            continue;
        }
        bool photo = std::holds_alternative<state::UnityCommand::Photo>(command->v);
        if (photo) {
            // The moment of the gesture: freeze the front-end's video on the newest picture,
            // before anything else, then keep that picture whole (the freeze takes the whole
            // one too: the same pixels, and any crop set before the confirmation).
            auto picture = args.video.read_shared();
            if (args.frozen) args.frozen->hand(picture);
            args.freeze->store(true, std::memory_order_release);
            if (auto whole = whole_picture(picture); whole != picture) {
                picture = std::move(whole);
                if (args.frozen) args.frozen->hand(picture);
            }
            args.board->photo(picture, state.session().text());
            state.set_photo(std::move(picture));
        }
        std::string shown = quorvin_utils::cut_for_log(state::debug_form(*command));
        log->info("Command recv: {}", shown);
        state.set_command(*command);
        args.board->command(std::move(shown), state.session().text());
        if (photo) {
            polling(args, state, hands, reset, Phase::Photo, watchdog);
        } else if (std::holds_alternative<state::UnityCommand::Activation>(command->v)) {
            args.freeze->store(false, std::memory_order_release);
            if (args.frozen) args.frozen->clear();  // the last visitor's picture is let go
            polling(args, state, hands, reset, Phase::Activation, watchdog);
        } else {
            state.apply_message_rule();  // nothing to send in this phase
        }
    }
}

}  // namespace halvo
