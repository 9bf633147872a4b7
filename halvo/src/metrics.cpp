// The kiosk's metrics: families built at each scrape from the workers' counters.
#include "halvo/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "halvo/view/gate.hpp"
#include "halvo/view/keys.hpp"
#include "halvo/state.hpp"
#include "halvo/status.hpp"
#include "quorvin_config/config.hpp"
#include "quorvin_core/build_info.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_mediapipe/stats.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_unity/stats.hpp"

namespace halvo::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
// Turns the counters that the kiosk's workers keep into one Prometheus text. A call of text()
// makes an empty Families, hands it to one collector function per area, and serializes what they
// added; nothing is kept between scrapes except the process's start time. The collectors only read
// shared statistics and never reset them. Relaxed loads are enough because each figure stands
// alone: no other data is reached through it, and two figures of one scrape may come from slightly
// different moments.
constexpr auto RELAXED = std::memory_order_relaxed;

// When the process started, in seconds since 1970 (taken as the program's statics start).
const double STARTED = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Gathers the families of one scrape in the order they are added. It does not look for duplicates,
// so a metric name must be added once only, with its samples all going into that one family.
class Families {
public:
    // The reference points into the vector and holds only until the next family is added, which
    // may move the elements. Finish a family's samples before calling family(), counter(), gauge()
    // or histogram() again.
    MetricFamily& family(std::string name, std::string help, MetricType type) {
        all_.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
        return all_.back();
    }
    // One sample of a counter or gauge family.
    void sample(MetricFamily& f, double value, std::vector<prometheus::ClientMetric::Label> labels = {}) {
        ClientMetric m;
        m.label = std::move(labels);
        // The serializer reads the field that matches the family's type, so a value stored in the
        // other one would not be shown. Any type but Counter lands in the gauge, which is why
        // histograms have to go through histogram().
        if (f.type == MetricType::Counter)
            m.counter.value = value;
        else
            m.gauge.value = value;
        f.metric.push_back(std::move(m));
    }
    void counter(std::string name, std::string help, double value) {
        sample(family(std::move(name), std::move(help), MetricType::Counter), value);
    }
    void gauge(std::string name, std::string help, double value) {
        sample(family(std::move(name), std::move(help), MetricType::Gauge), value);
    }
    // Collect() copies the live histogram's buckets, sum and count into a sample, so the worker
    // can go on observing while the text is built.
    void histogram(std::string name, std::string help, const prometheus::Histogram& h) {
        family(std::move(name), std::move(help), MetricType::Histogram).metric.push_back(h.Collect());
    }
    std::vector<MetricFamily>& all() { return all_; }

private:
    std::vector<MetricFamily> all_;
};

// Seconds since a steady-clock moment; +Inf when it never happened.
double age(std::optional<std::chrono::steady_clock::time_point> t) {
    // Infinity rather than 0 or a missing sample: a rule such as "age above 60" then also holds
    // when no picture has ever come.
    if (!t) return std::numeric_limits<double>::infinity();
    // The steady clock keeps the age right when the system's time is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *t).count();
}

void camera(Families& f) {
    auto& c = quorvin_image::CAMERA_STATS();
    f.counter("halvo_camera_pictures_total", "Pictures the video source published.",
              static_cast<double>(c.pictures.total()));
    f.counter("halvo_camera_reopens_total", "Times a silent live camera was reopened.",
              static_cast<double>(c.reopenings.load(RELAXED)));
    // The age is worked out at the scrape, not stored by the camera's worker, so it goes on
    // growing even if that worker stands still.
    f.gauge("halvo_camera_picture_age_seconds", "Age of the newest picture (+Inf before the first).",
            age(c.pictures.newest()));
    f.counter("halvo_camera_decode_errors_total", "Camera packets that could not be decoded.",
              static_cast<double>(c.decode_errors.load(RELAXED)));
    f.counter("halvo_camera_packets_dropped_total",
              "Camera packets dropped up to the next key frame because decoding fell more than 1 s behind the camera.",
              static_cast<double>(c.behind_dropped.load(RELAXED)));
    f.gauge("halvo_camera_waiting", "1 while the kiosk waits for its camera (absent, or silent and being reopened).",
            c.waiting.load(RELAXED) ? 1 : 0);
    f.gauge("halvo_camera_blank",
            "1 while the camera's pictures have shown nothing for camera_alarm_seconds (a covered lens, the lights off).",
            c.blank.load(RELAXED) ? 1 : 0);
    // The camera's video as its source opened it last (none before it was opened).
    if (quorvin_image::CameraInfo info = c.info(); !info.codec.empty()) {
        // The facts are in the labels and the value carries nothing. As the families are rebuilt
        // for each scrape, a camera reopened with another size replaces the old series instead of
        // standing beside it.
        f.sample(f.family("halvo_camera_info", "Always 1: the codec, width and height of the camera's video.",
                          MetricType::Gauge),
                 1,
                 {{"codec", info.codec}, {"width", std::to_string(info.width)}, {"height", std::to_string(info.height)}});
    }
}

void detector(Families& f) {
    auto& d = quorvin_mediapipe::DETECTOR_STATS();
    f.counter("halvo_detector_answers_total", "Answers of the pose detector.", static_cast<double>(d.answers.total()));
    f.histogram("halvo_detector_answer_seconds", "Time from a request's first byte to its answer's last.",
                d.answer_seconds);
    // Set against the answers, this gives the share of pictures with a person: 80 bodies in 100
    // answers is 0.8.
    f.counter("halvo_detector_bodies_total", "Answers that held a valid body.", static_cast<double>(d.bodies.total()));
}

void frontend(Families& f) {
    auto& links = quorvin_unity::LINKS();
    auto& connected = f.family("halvo_frontend_connected", "1 while the front-end is connected to the link's port.",
                               MetricType::Gauge);
    const std::pair<const char*, const quorvin_unity::LinkState*> all[] = {
        {"commands", &links.commands}, {"messages", &links.messages}, {"landmarks", &links.landmarks},
        {"video", &links.video}};
    // A link that is down is written as 0, not left out, so a lost connection differs from a
    // failed scrape. No other family may be added before this loop ends, since it writes through
    // the reference above.
    for (auto [name, link] : all) f.sample(connected, link->is_connected() ? 1 : 0, {{"link", name}});
    auto& interaction = state::INTERACTION_STATS();
    auto& commands = f.family("halvo_frontend_commands_total", "Commands received from the front-end, by kind.",
                              MetricType::Counter);
    // The names and the counters are matched by index alone, so both must keep the same order.
    // Kinds not yet received appear as 0, which gives a later rate its starting point.
    for (size_t i = 0; i < std::size(state::COMMAND_NAMES); ++i) {
        f.sample(commands, static_cast<double>(interaction.commands[i].load(RELAXED)),
                 {{"command", state::COMMAND_NAMES[i]}});
    }
    f.counter("halvo_frontend_messages_total", "Messages sent to the front-end.",
              static_cast<double>(interaction.messages.load(RELAXED)));
}

void journey(Families& f) {
    auto& s = state::INTERACTION_STATS();
    f.gauge("halvo_hands_raised", "Hands the visitor raises (0 to 2), as last reported.",
            static_cast<double>(s.hands_raised.load(RELAXED)));
    // pose_step returns before storing the presence while a button press is held, so this figure
    // and the time below keep their previous values for that long.
    f.gauge("halvo_visitor_present", "1 while a person faces the camera.", s.visitor_present.load(RELAXED) ? 1 : 0);
    // Never since the start counts from the start: a camera turned to a wall from the first
    // picture shows as "no visitor" all the same.
    const int64_t seen = s.last_presence_s.load(RELAXED);
    // A stored 0 means nobody has been seen yet. With the start time in its place, the current
    // time minus this value is the uptime, say 600 s after ten minutes without a visitor, instead
    // of the decades since 1970.
    f.gauge("halvo_last_presence_timestamp_seconds",
            "When a person was last seen present, in seconds since 1970 (the process's start when never).",
            seen ? static_cast<double>(seen) : STARTED);
    f.counter("halvo_sessions_total", "Sessions started (activation commands).",
              static_cast<double>(s.sessions.load(RELAXED)));
    f.counter("halvo_photos_taken_total", "Photos the visitors confirmed.", static_cast<double>(s.photos.load(RELAXED)));
}

void web(Families& f) {
    namespace w = quorvin_networking::webapi;
    auto& s = w::WEB_STATS();
    // Free room on the photo folder's file system (photos and the outbox live there), or on
    // the one it will be made on.
    if (auto folder = quorvin_config::config::CONFIG().photo_folder()) {
        // With an error code, exists() reports a failure as false instead of throwing, so an
        // unreadable folder cannot break the whole scrape.
        std::error_code ec;
        std::filesystem::path on = *folder;
        // Climbs to the nearest folder that exists: for /data/kiosk/photos with only /data present
        // it ends at /data. The root is its own parent and a bare relative name has none; the last
        // two conditions stop the loop there.
        while (!on.empty() && !std::filesystem::exists(on, ec) && on.has_parent_path() && on != on.parent_path())
            on = on.parent_path();
        struct statvfs fs {};
        // When the call fails the gauge is left out, because a 0 would read as a full disk.
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000,000
        // blocks of 4,096 bytes give 4,096,000,000. Multiplying as doubles avoids an integer
        // overflow.
        if (::statvfs(on.c_str(), &fs) == 0)
            f.gauge("halvo_photo_dir_free_bytes", "Bytes free for the kiosk on the photo folder's file system.",
                    static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize));
    }
    // The two parts are loaded one after the other, so the sum is not a snapshot of a single
    // moment.
    f.gauge("halvo_outbox_photos", "Photos waiting for the web service (outbox and memory).",
            static_cast<double>(s.photos_waiting.load(RELAXED) + s.photos_in_memory.load(RELAXED)));
    f.gauge("halvo_records_in_memory_bytes", "Records waiting in memory while the photo folder's disk refuses them.",
            static_cast<double>(s.memory_bytes.load(RELAXED)));
    f.counter("halvo_photos_lost_total", "Confirmed photos dropped: the disk refused them beyond the memory budget.",
              static_cast<double>(s.photos_lost.load(RELAXED)));
    f.counter("halvo_events_dropped_total", "Tracking events dropped to keep photos (outbox or memory bounds).",
              static_cast<double>(s.events_dropped.load(RELAXED)));
    f.gauge("halvo_outbox_events", "Tracking events waiting for the web service.",
            static_cast<double>(s.events_waiting.load(RELAXED)));
    f.counter("halvo_photos_delivered_total", "Photos the web service took.",
              static_cast<double>(s.photos_delivered.load(RELAXED)));
    f.counter("halvo_photos_erased_total", "Photos erased from the kiosk on request.",
              static_cast<double>(s.photos_erased.load(RELAXED)));
    // Photos and events are added together: a value of 3 may be two photos and one event.
    f.gauge("halvo_records_memory_only",
            "Photos and tracking events that only memory holds (the photo folder and the runtime folder refused "
            "them): a stop loses them.",
            static_cast<double>(s.memory_only_photos.load(RELAXED) + s.memory_only_events.load(RELAXED)));
    f.gauge("halvo_photo_dir_refuses", "1 while the photo folder refuses writes (full or read-only): records wait in memory.",
            s.disk_refuses.load(RELAXED) ? 1.0 : 0.0);
    f.counter("halvo_photo_erasures_failed_total",
              "Photos an erasure on request could not remove from the disk (they are not delivered until a restart).",
              static_cast<double>(s.erasures_failed.load(RELAXED)));
    auto& requests = f.family("halvo_web_requests_total", "Requests to the web service, by kind and outcome.",
                              MetricType::Counter);
    // Writes every pair of kind and outcome, zeros included, so 3 kinds with 4 outcomes would give
    // 12 series. The counters are indexed by kind first, and both name tables must follow the
    // order of those indexes.
    for (size_t k = 0; k < w::REQUEST_KIND_COUNT; ++k) {
        for (size_t o = 0; o < w::REQUEST_OUTCOME_COUNT; ++o) {
            f.sample(requests, static_cast<double>(s.requests[k][o].load(RELAXED)),
                     {{"kind", w::REQUEST_KINDS[k]}, {"outcome", w::REQUEST_OUTCOMES[o]}});
        }
    }
    f.histogram("halvo_web_request_seconds", "Time of a request to the web service.", s.request_seconds);
}

void view(Families& f) {
    auto& s = gate::GATE_STATS();
    f.gauge("halvo_view_connections", "Connections the live view holds.", static_cast<double>(s.open.load(RELAXED)));
    // One family with a reason label, so that the reasons can be summed or told apart. They are
    // written out by hand below: a new reason needs its own sample line, placed before the next
    // family is added.
    auto& dropped = f.family("halvo_view_connections_dropped_total",
                             "Live-view connections dropped: no handshake and complete request head within 3 s "
                             "(slow), beyond the view's bound (crowded), a head over 16 KiB answered 431 (too_large), "
                             "a failed TLS handshake (handshake), plain HTTP on the HTTPS port answered 400 (not_tls).",
                             MetricType::Counter);
    f.sample(dropped, static_cast<double>(s.slow.load(RELAXED)), {{"reason", "slow"}});
    f.sample(dropped, static_cast<double>(s.crowded.load(RELAXED)), {{"reason", "crowded"}});
    f.sample(dropped, static_cast<double>(s.too_large.load(RELAXED)), {{"reason", "too_large"}});
    f.sample(dropped, static_cast<double>(s.handshake.load(RELAXED)), {{"reason", "handshake"}});
    f.sample(dropped, static_cast<double>(s.not_tls.load(RELAXED)), {{"reason", "not_tls"}});
    auto& keys = halvo::view::KEY_STATS();
    f.counter("halvo_view_wrong_tokens_total", "Live-view requests with a wrong token.",
              static_cast<double>(keys.wrong.load(RELAXED)));
    f.counter("halvo_view_refused_total",
              "Live-view requests answered 429: their address gave 10 different wrong tokens within a minute.",
              static_cast<double>(keys.refused.load(RELAXED)));
}

void nats(Families& f) {
    namespace qn = quorvin_networking::quorvin_nats;
    auto& s = qn::NATS_STATS();
    // Tells a kiosk set up without remote control from one that lost it: only configured 1
    // together with connected 0 is an outage.
    f.gauge("halvo_nats_configured", "1 when quorvin.toml gives remote control a NATS server ([nats]).",
            quorvin_config::config::CONFIG().nats ? 1 : 0);
    f.gauge("halvo_nats_connected", "1 while remote control is connected to its NATS server.",
            s.connected.load(RELAXED) ? 1 : 0);
    f.counter("halvo_nats_dropped_total", "Remote-control messages dropped in bursts beyond the pending limits.",
              static_cast<double>(s.dropped.load(RELAXED)));
    auto& requests = f.family("halvo_nats_requests_total", "Remote-control requests served, by command.",
                              MetricType::Counter);
    // The table of names sets the bound, so the counter array needs at least as many entries, in
    // the same order.
    for (size_t i = 0; i < std::size(qn::NATS_COMMANDS); ++i) {
        f.sample(requests, static_cast<double>(s.requests[i].load(RELAXED)), {{"command", qn::NATS_COMMANDS[i]}});
    }
}

void process(Families& f) {
    f.sample(f.family("halvo_build_info", "The kiosk's version and source revision (always 1).", MetricType::Gauge), 1,
             {{"version", quorvin_core::build::version()}, {"revision", quorvin_core::build::revision()}});
    auto p = status::process_figures();
    // A figure that is absent falls back to 0.0. The source counts in KiB and the metric in bytes:
    // 2,048 KiB becomes 2,097,152. These names carry no halvo_ prefix because they are the usual
    // Prometheus process metrics, which common dashboards look for.
    f.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
            p.value("resident_kib", 0.0) * 1024.0);
    f.gauge("process_open_fds", "Number of open file descriptors.", p.value("descriptors", 0.0));
    f.gauge("process_threads", "Number of threads.", p.value("threads", 0.0));
    // Fixed once when the statics are set up, so it stays the same from scrape to scrape and
    // changes only with a restart.
    f.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", STARTED);
}

}  // namespace

// Families is local, so calls on different threads share no list. The order of the collectors is
// the order of the text, and a new collector has to be called here to appear in it.
std::string text() {
    Families f;
    camera(f);
    detector(f);
    frontend(f);
    journey(f);
    web(f);
    view(f);
    nats(f);
    process(f);
    return prometheus::TextSerializer().Serialize(f.all());
}

}  // namespace halvo::metrics
