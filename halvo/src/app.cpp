// Worker graph, start-up of the supervisor, and the headless interaction loop.
#include "halvo/app.hpp"

#include <thread>

#include "halvo/crop.hpp"
#include "halvo/draw.hpp"
#include "halvo/status.hpp"
#include "halvo/view.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_core/supervisor.hpp"
#include "quorvin_utils/text.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_image/image.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_mediapipe/person.hpp"
#include "quorvin_mediapipe/pose_avg.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "quorvin_networking/lib.hpp"
#include "quorvin_unity/landmarks.hpp"
#include "quorvin_unity/state.hpp"
#include "quorvin_unity/video_stream.hpp"

namespace halvo {

using namespace std::chrono_literals;
using quorvin_mediapipe::data::BodyLandmarks;

bool PoseReset::check(const BodyLandmarks& pose) {
    namespace lm = quorvin_mediapipe::data::landmark;
    if (pose.points.size() <= lm::RightShoulder) return false;  // too short for the rule: no pose
    auto left = pose.points[lm::LeftShoulder], right = pose.points[lm::RightShoulder];
    float dx = left.x - right.x, dy = left.y - right.y;
    // Facing the camera, with the shoulders far enough apart (the visitor is close enough).
    bool well_placed = left.x > right.x && std::sqrt(dx * dx + dy * dy) > min_distance_;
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
               state::State& state) {
    if (may_reset && body) reset.check(*body);
    state::INTERACTION_STATS().visitor_present.store(present, std::memory_order_relaxed);
    if (!present) return;
    if (auto changed = hands.update(body)) state.report_hands(*changed);
    view::BOARD().hands(hands.left_dot(), hands.right_dot());
}

namespace {

// The polling loop wakes at least this often, so that the hand rule's 300 ms window gets a
// verdict per pass even when no new pose comes.
constexpr auto POLL_WAKE_UP = 5ms;

enum class Phase { Activation, Photo };

// The size of the newest picture, for the crop's checks (nothing before the first).
std::optional<crop::FrameSize> seen_frame_size() {
    auto& stats = quorvin_image::CAMERA_STATS();
    uint32_t w = stats.width.load(std::memory_order_relaxed), h = stats.height.load(std::memory_order_relaxed);
    if (!w || !h) return std::nullopt;
    return crop::FrameSize{w, h};
}

// Where the run-time settings are saved: settings_file of quorvin.toml, or "settings.json"
// beside the executable.
std::optional<std::filesystem::path> settings_file() {
    const auto& config = quorvin_config::config::CONFIG();
    if (config.settings_file) return std::filesystem::path(*config.settings_file);
    try {
        return quorvin_config::config_utils::current_exe().parent_path() / "settings.json";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs until a command is waiting. It wakes on each new pose and at least every 5 ms, so it
// keeps every decision of a loop that polls without pause (the hand buffers receive a
// verdict per pass and stay time-weighted) without burning a core.
void polling(Args& args, state::State& state, activation::HandIsUp<>& hands, PoseReset& reset, Phase phase,
             quorvin_core::service::Watchdog& watchdog) {
    const std::optional<MediapipeModel>* value = args.landmarks.read();
    for (;;) {
        watchdog.kick();
        state::INTERACTION_STATS().loop_passed();
        pose_step(body_of(value), phase == Phase::Activation, args.presence->load(std::memory_order_relaxed), reset,
                  hands, state);
        state.apply_message_rule();
        if (!args.commands.empty()) return;
        value = args.landmarks.fresh_or_latest(POLL_WAKE_UP);
    }
}

}  // namespace

void headless_loop(Args args) {
    auto log = quorvin_core::log::get("halvo");
    state::State state(args.messages);
    activation::HandIsUp<> hands(args.config.hand_up_dot);
    PoseReset reset(args.config.min_shoulder_distance, args.config.reset_time_seconds);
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
            // The moment of the gesture: keep the newest picture, and freeze the front-end's
            // video on that very picture, before anything else.
            auto picture = args.video.read_shared();
            if (args.frozen) args.frozen->set(picture);
            args.freeze->store(true, std::memory_order_relaxed);
            view::BOARD().photo(picture);
            state.set_photo(std::move(picture));
        }
        std::string shown = quorvin_utils::cut_for_log(state::debug_form(*command));
        log->info("Command recv: {}", shown);
        state.set_command(*command);
        view::BOARD().command(std::move(shown), state.session().text());
        if (photo) {
            polling(args, state, hands, reset, Phase::Photo, watchdog);
        } else if (std::holds_alternative<state::UnityCommand::Activation>(command->v)) {
            args.freeze->store(false, std::memory_order_relaxed);
            polling(args, state, hands, reset, Phase::Activation, watchdog);
        } else {
            state.apply_message_rule();  // nothing to send in this phase
        }
    }
}

void run(Config config) {
    namespace img = quorvin_image;
    try {
        bool quiet = config.stream.size() >= 9 && config.stream.compare(0, 9, "webcam://") == 0;
        img::ffmpeg::setup(quiet);
        util::start_memory_trimmer();
        // The camera's converters turn only the video crop into RGBA.
        std::optional<img::image::Image> image = img::image::Image::create(config.stream, crop::video_crop);
        if (!image) quorvin_core::fail("Image - error starting new stream");

        activation::VideoFrameScreenShot screenshot;
        quorvin_unity::video_stream::RgbaNetSender video_sender(crop::video_crop);
        quorvin_mediapipe::pose_new::MediapipePoseNew pose(config.python, config.script, crop::video_crop,
                                                           std::chrono::seconds(config.detector_start_seconds));
        quorvin_mediapipe::pose_avg::AvgMediapipePose avg(0.0f);
        quorvin_mediapipe::person::IsPersonPose person;
        quorvin_unity::landmarks::LandmarkSender landmark_sender;
        auto [sync, ends] = quorvin_unity::state::UnityStateSync<state::UnityMessage, state::UnityCommand>::create();

        quorvin_core::connect(image->buf_output(), screenshot.input());
        quorvin_core::connect(screenshot.output(), video_sender.buf_input());
        quorvin_core::connect(image->buf_output(), pose.buf_input());
        quorvin_core::connect(pose.buf_output(), avg.buf_input());
        quorvin_core::connect(avg.buf_output(), person.buf_input());
        quorvin_core::connect(avg.buf_output(), landmark_sender.buf_input());

        // The application keeps no receiving end of the JSON value channel.
        auto [app_values, dropped] = quorvin_core::make_channel<nlohmann::json>();
        { auto gone = std::move(dropped); }

        quorvin_core::BufInput<quorvin_utils::VideoFrame> video_in;
        quorvin_core::BufInput<std::optional<MediapipeModel>> landmarks_in;
        quorvin_core::connect(image->buf_output(), video_in);
        quorvin_core::connect(avg.buf_output(), landmarks_in);
        auto presence = person.get_output();
        auto freeze = screenshot.freeze_flag();
        auto frozen = screenshot.frozen_picture();

        std::optional<view::LiveView> live_view;
        if (const auto& view_config = quorvin_config::config::CONFIG().view) {
            live_view.emplace(*view_config, presence);
            quorvin_core::connect(screenshot.output(), live_view->video());
            quorvin_core::connect(avg.buf_output(), live_view->averaged());
            quorvin_core::connect(pose.buf_output(), live_view->raw());
        }

        quorvin_core::Supervisor supervisor;
        auto networking = quorvin_networking::Networking::new_with_app(image->buf_output(), app_values);
        crop::register_settings(settings_file(), seen_frame_size);
        quorvin_networking::quorvin_nats::set_status_parts(status::parts);
        supervisor.add_group(std::move(networking));
        supervisor.add_group(quorvin_networking::WebControl());
        supervisor.add_group(std::move(*image));
        supervisor.add("unity_screenshot_taker", std::move(screenshot));
        supervisor.add("unity_video_sender", std::move(video_sender));
        supervisor.add("unity_landmark_sender", std::move(landmark_sender));
        supervisor.add_group(std::move(sync));
        supervisor.add("mediapipe_pose_new", std::move(pose));
        supervisor.add("mediapipe_avg_pose", std::move(avg));
        supervisor.add("is_person", std::move(person));
        if (live_view) supervisor.add("live_view", std::move(*live_view));
        std::thread([s = std::move(supervisor)]() mutable {
            try {
                std::move(s).run();
            } catch (const std::exception& e) {
                util::fatal(e);
            }
        }).detach();

        Args args{std::move(ends.messages), std::move(ends.commands), config, presence, freeze,
                  std::move(video_in),      std::move(landmarks_in), frozen};
        if (config.debug_mode) draw::run_debug(std::move(args));
        util::launch_unity(config.unity_exec);
        headless_loop(std::move(args));
    } catch (const std::exception& e) {
        util::fatal(e);
    }
}

}  // namespace halvo
