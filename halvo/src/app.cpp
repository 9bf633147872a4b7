// The kiosk, wired in one place: the worker graph, what the project adds around it (the
// journey board, the health report, the live view), the supervisor, the interaction.
#include "halvo/app.hpp"

#include <thread>

#include "halvo/button.hpp"
#include "halvo/crop.hpp"
#include "halvo/startup.hpp"
#include "halvo/draw.hpp"
#include "halvo/interaction.hpp"
#include "halvo/status.hpp"
#include "halvo/view/view.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_core/supervisor.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_image/blank.hpp"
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
using quorvin_mediapipe::data::MediapipeModel;
using quorvin_utils::VideoFrame;

namespace {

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

// The workers of the kiosk's worker graph and the links between them.
struct Pipeline {
    quorvin_image::image::Image image;
    freeze::VideoFrameScreenShot screenshot;
    quorvin_unity::video_stream::RgbaNetSender video_sender{crop::video_crop};
    quorvin_mediapipe::pose_new::MediapipePoseNew pose;
    quorvin_mediapipe::pose_avg::AvgMediapipePose avg{0.0f};
    quorvin_mediapipe::person::IsPersonPose person;
    quorvin_unity::landmarks::LandmarkSender landmark_sender;

    Pipeline(quorvin_image::image::Image camera, const Config& config)
        : image(std::move(camera)),
          pose(config.python, config.script, crop::video_crop, std::chrono::seconds(config.detector_start_seconds)) {
        quorvin_core::connect(image.buf_output(), screenshot.input());
        quorvin_core::connect(screenshot.output(), video_sender.buf_input());
        quorvin_core::connect(image.buf_output(), pose.buf_input());
        quorvin_core::connect(pose.buf_output(), avg.buf_input());
        quorvin_core::connect(avg.buf_output(), person.buf_input());
        quorvin_core::connect(avg.buf_output(), landmark_sender.buf_input());
    }
};

// What the kiosk adds around its worker graph (the board, the health report), made once and handed to
// each module that needs it when the module is built.
struct Kiosk {
    // The journey the interaction shows the live view.
    std::shared_ptr<view::Board> board = std::make_shared<view::Board>();
    // The health report, for NATS "status", the live view and /healthz.
    quorvin_networking::quorvin_nats::StatusReport report = status::report;
};

// The camera, with its converters turning only the video crop into RGBA.
quorvin_image::image::Image open_camera(const Config& config) {
    auto kind = quorvin_image::image::classify(config.stream);
    quorvin_image::ffmpeg::setup(kind == quorvin_image::image::SourceKind::WebCam);
    quorvin_image::ffmpeg::set_hwaccel(config.hwaccel);
    quorvin_image::BlankWatch::set_alarm(std::chrono::seconds(config.camera_alarm_seconds));
    // A looped clip's jump from its last picture to its first is a cut: the pose detector
    // forgets whom it tracked, as it does for a badly placed visitor. (MediaPipe 1.x's detector
    // otherwise carries the last body across the cut for a third of a second, made-up
    // landmarks with the arms often "up", where nobody stands.)
    std::optional<quorvin_image::image::Image> image = quorvin_image::image::Image::create(
        config.stream, crop::video_crop, [] { quorvin_mediapipe::pose_new::RESET_POSE() = true; },
        quorvin_image::ffmpeg::Orientation{config.rotation, config.mirror});
    if (!image) quorvin_core::fail("Image - error starting new stream");
    return std::move(*image);
}

// The live view, when quorvin.toml has a [view] section.
std::optional<view::LiveView> live_view(Pipeline& p, const Kiosk& kiosk) {
    const auto& view_config = quorvin_config::config::CONFIG().view;
    if (!view_config) return std::nullopt;
    std::optional<view::LiveView> v;
    v.emplace(*view_config, p.person.get_output(), kiosk.board, [report = kiosk.report] { return report(""); });
    quorvin_core::connect(p.screenshot.output(), v->video());
    quorvin_core::connect(p.avg.buf_output(), v->averaged());
    quorvin_core::connect(p.pose.buf_output(), v->raw());
    return v;
}

// Adds every worker to a supervisor, in the order of the worker table, and starts it on a
// thread of its own; a worker's failure ends the process.
void supervise(Pipeline& p, const Kiosk& kiosk, const Config& config,
               quorvin_unity::state::UnityStateSync<state::UnityMessage, state::UnityCommand>& sync) {
    // The application keeps no receiving end of the JSON value channel.
    auto [app_values, dropped] = quorvin_core::make_channel<nlohmann::json>();
    { auto gone = std::move(dropped); }
    std::optional<view::LiveView> view = live_view(p, kiosk);
    quorvin_core::Supervisor supervisor;
    supervisor.add_group(quorvin_networking::Networking::new_with_app(p.image.buf_output(), app_values, kiosk.report));
    supervisor.add_group(quorvin_networking::WebControl());
    supervisor.add_group(std::move(p.image));
    supervisor.add("unity_screenshot_taker", std::move(p.screenshot));
    supervisor.add("unity_video_sender", std::move(p.video_sender));
    supervisor.add("unity_landmark_sender", std::move(p.landmark_sender));
    supervisor.add_group(std::move(sync));
    supervisor.add("mediapipe_pose_new", std::move(p.pose));
    supervisor.add("mediapipe_avg_pose", std::move(p.avg));
    supervisor.add("is_person", std::move(p.person));
    if (view) supervisor.add("live_view", std::move(*view));
    if (config.button_device) supervisor.add("button", button::Button(*config.button_device, config.button_key));
    std::thread([s = std::move(supervisor)]() mutable {
        try {
            std::move(s).run();
        } catch (const std::exception& e) {
            startup::fatal(e);
        }
    }).detach();
}

}  // namespace

void run(Config config) {
    try {
        Pipeline p(open_camera(config), config);
        startup::start_memory_trimmer();
        Kiosk kiosk;
        auto [sync, ends] = quorvin_unity::state::UnityStateSync<state::UnityMessage, state::UnityCommand>::create();
        quorvin_core::BufInput<VideoFrame> video_in;
        quorvin_core::BufInput<std::optional<MediapipeModel>> landmarks_in;
        quorvin_core::connect(p.image.buf_output(), video_in);
        quorvin_core::connect(p.avg.buf_output(), landmarks_in);
        Args args{std::move(ends.messages), std::move(ends.commands), config,
                  p.person.get_output(),    p.screenshot.freeze_flag(), std::move(video_in),
                  std::move(landmarks_in),  p.screenshot.frozen_picture(), kiosk.board};
        crop::register_settings(settings_file(), seen_frame_size);
        supervise(p, kiosk, config, sync);
        if (config.debug_mode) draw::run_debug(std::move(args));
        startup::launch_unity(config.unity_exec);
        headless_loop(std::move(args));
    } catch (const std::exception& e) {
        startup::fatal(e);
    }
}

}  // namespace halvo
