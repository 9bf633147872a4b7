// The kiosk's health report, from the counters its workers keep.
#include "halvo/status.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "halvo/state.hpp"
#include "quorvin_core/build_info.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_mediapipe/stats.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_unity/stats.hpp"
#include "quorvin_utils/text.hpp"

namespace halvo::status {

using Json = nlohmann::json;

namespace {
// Builds the JSON health report by reading counters kept elsewhere, and changes none of them.
// report joins the build and machine details, the web and process figures and, when configured,
// the NATS state, then merges in what parts gives for camera, detector, front end and interaction.
// The atomic counters are loaded one by one with relaxed order, so each value is whole but the
// report is not a snapshot of a single moment. Missing moments become null rather than zero.
constexpr auto RELAXED = std::memory_order_relaxed;

// Seconds since a steady-clock moment, or null when it never happened.
Json age(std::optional<std::chrono::steady_clock::time_point> t) {
    if (!t) return nullptr;
    // A fraction is kept, so 1500 ms gives 1.5. The steady clock keeps the age right when the wall
    // clock is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *t).count();
}

// Set during static initialisation rather than at the first report, so uptime_s counts from about
// the start of the process.
const auto STARTED = std::chrono::steady_clock::now();

std::string utc_text(std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the local `tm`, where gmtime would share one static buffer between threads.
    // Fractions of a second are dropped.
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Json link(const quorvin_unity::LinkState& l) {
    Json since = nullptr;
    // Zero milliseconds stands for no moment and leaves `since` null. Other values count from the
    // Unix epoch: 1000 gives 1970-01-01T00:00:01Z.
    if (int64_t ms = l.since_ms()) since = utc_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    return Json{{"connected", l.is_connected()}, {"since", since}};
}

Json web_figures() {
    const auto& w = quorvin_networking::webapi::WEB_STATS();
    auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    Json last = nullptr;
    // Fetched once, so the text and the time come from the same error.
    if (auto e = w.last_error())
        last = Json{{"text", quorvin_utils::cut_for_log(e->text, 300)}, {"at", utc_text(e->when)}};
    // photos_waiting is the sum of two counters: 3 waiting and 2 in memory are reported as 5. They
    // are two separate loads, so the sum may mix two moments.
    return Json{{"photos_delivered", get(w.photos_delivered)},
                {"photos_failed", get(w.photos_failed)},
                {"photos_waiting", get(w.photos_waiting) + get(w.photos_in_memory)},
                {"photos_lost", get(w.photos_lost)},
                {"photos_erased", get(w.photos_erased)},
                {"photo_erasures_failed", get(w.erasures_failed)},
                {"disk_refuses", w.disk_refuses.load(std::memory_order_relaxed)},
                {"memory_bytes", get(w.memory_bytes)},
                {"events_sent", get(w.events_sent)},
                {"events_failed", get(w.events_failed)},
                {"events_waiting", get(w.events_waiting)},
                {"events_dropped", get(w.events_dropped)},
                {"heartbeats_failed", get(w.heartbeats_failed)},
                {"last_error", last}};
}
}  // namespace

Json process_figures() {
    uint64_t rss = 0, threads = 0;
    // If this cannot be opened, the loop does not run and both figures stay 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The offsets 6 and 8 are the lengths of the two labels. strtoull skips the blanks and
        // stops at the unit, so "VmRSS:   20480 kB" gives 20480.
        if (line.rfind("VmRSS:", 0) == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0) threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    std::error_code ec;
    size_t fds = 0;
    // The count includes the descriptors this function holds meanwhile: the open status file and
    // the directory being listed. With 40 others open it gives 42. An error ends the loop and
    // keeps the count so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++fds;
    }
    return Json{{"resident_kib", rss}, {"threads", threads}, {"descriptors", fds}};
}

Json report(const std::string& machine_id) {
    namespace qn = quorvin_networking::quorvin_nats;
    Json report = {{"version", quorvin_core::build::version()},
                   {"revision", quorvin_core::build::revision()},
                   {"uptime_s", std::chrono::duration<double>(std::chrono::steady_clock::now() - STARTED).count()},
                   {"machine_id", machine_id},
                   {"hostname", quorvin_networking::webapi::HOSTNAME()},
                   {"web", web_figures()},
                   {"process", process_figures()}};
    const auto& nats = qn::NATS_STATS();
    // Without NATS the key is left out, so a reader can tell "not configured" from "not
    // connected".
    if (nats.configured.load(RELAXED)) {
        report["nats"] = Json{{"connected", nats.connected.load(RELAXED)}, {"dropped", nats.dropped.load(RELAXED)}};
    }
    // update replaces top-level keys of the same name, so a new section in parts must not reuse a
    // name set above.
    report.update(parts());
    return report;
}

Json parts() {
    auto& camera = quorvin_image::CAMERA_STATS();
    auto& detector = quorvin_mediapipe::DETECTOR_STATS();
    auto& links = quorvin_unity::LINKS();
    auto& interaction = state::INTERACTION_STATS();
    auto times = detector.answer_time.last();
    // Read once so that the zero test and the division below use the same number. 30 answers and
    // 15 bodies per second give a share of 0.5; no answers give 0.0 instead of a division by zero.
    double answers = detector.answers.per_second();
    // The JSON library makes an object of a braced list only if each element is a pair that starts
    // with a string; one entry of another shape would turn its whole level into an array.
    return Json{
        {"camera",
         {{"fps", camera.pictures.per_second()},
          {"newest_age_s", age(camera.pictures.newest())},
          {"pictures", camera.pictures.total()},
          {"reconnects", camera.reopenings.load(RELAXED)},
          {"waiting", camera.waiting.load(RELAXED)},
          {"blank", camera.blank.load(RELAXED)},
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
