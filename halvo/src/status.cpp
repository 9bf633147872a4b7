// The application's part of the health report.
#include "halvo/status.hpp"

#include <ctime>

#include "halvo/state.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_mediapipe/stats.hpp"
#include "quorvin_unity/stats.hpp"

namespace halvo::status {

using Json = nlohmann::json;

namespace {
constexpr auto RELAXED = std::memory_order_relaxed;

// Seconds since a steady-clock moment, or null when it never happened.
Json age(std::optional<std::chrono::steady_clock::time_point> t) {
    if (!t) return nullptr;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *t).count();
}

Json link(const quorvin_unity::LinkState& l) {
    Json since = nullptr;
    if (int64_t ms = l.since_ms()) {
        std::time_t s = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        gmtime_r(&s, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        since = buf;
    }
    return Json{{"connected", l.is_connected()}, {"since", since}};
}
}  // namespace

Json parts() {
    auto& camera = quorvin_image::CAMERA_STATS();
    auto& detector = quorvin_mediapipe::DETECTOR_STATS();
    auto& links = quorvin_unity::LINKS();
    auto& interaction = state::INTERACTION_STATS();
    auto times = detector.answer_time.last();
    double answers = detector.answers.per_second();
    return Json{
        {"camera",
         {{"fps", camera.pictures.per_second()},
          {"newest_age_s", age(camera.pictures.newest())},
          {"pictures", camera.pictures.total()},
          {"reconnects", camera.reopenings.load(RELAXED)},
          {"waiting", camera.waiting.load(RELAXED)},
          {"width", camera.width.load(RELAXED)},
          {"height", camera.height.load(RELAXED)}}},
        {"detector",
         {{"answers_per_s", answers},
          {"newest_answer_age_s", age(detector.answers.newest())},
          {"mean_ms", times.mean_ms},
          {"worst_ms", times.worst_ms},
          {"bodies_share", answers > 0 ? detector.bodies.per_second() / answers : 0.0},
          {"answers", detector.answers.total()}}},
        {"frontend",
         {{"landmarks", link(links.landmarks)},
          {"video", link(links.video)},
          {"commands", link(links.commands)},
          {"messages", link(links.messages)}}},
        {"interaction",
         {{"phase", state::phase_name(interaction.phase.load(RELAXED))},
          {"sessions", interaction.sessions.load(RELAXED)},
          {"loop_age_s", interaction.loop_age_s() ? Json(*interaction.loop_age_s()) : Json(nullptr)},
          {"photos", interaction.photos.load(RELAXED)}}},
    };
}

}  // namespace halvo::status
