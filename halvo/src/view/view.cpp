// The live view's publishing: pictures, poses and status for the streams, while anyone
// watches; the listener and its gate.
#include "halvo/view/view.hpp"

#include <httplib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "halvo/crop.hpp"
#include "halvo/view/gate.hpp"
#include "halvo/view/tls.hpp"
#include "halvo/state.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/webserver.hpp"
#include "quorvin_utils/snapshot.hpp"
#include "quorvin_utils/text.hpp"

#include "shared.hpp"

namespace halvo::view {

namespace {

// Three decimals keep the events short: 0.12345 becomes 0.123. JSON has no NaN or infinity, so
// those become null. The arithmetic is in double because a rounded float, widened for printing,
// would show a long tail of digits.
Json rounded(float v) {
    if (!std::isfinite(v)) return nullptr;
    return std::round(static_cast<double>(v) * 1000.0) / 1000.0;
}

}  // namespace

// Gives the landmarks in their own order as [x, y] fractions of the crop. With a crop 1080 wide
// starting at 420, a point at x 960 becomes (960 - 420) / 1080 = 0.5. Points outside the crop are
// not clamped and come out below 0 or above 1.
Json view_points(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c) {
    Json points = Json::array();
    // An empty crop divides by 1, which keeps the results finite.
    float w = c.width ? static_cast<float>(c.width) : 1.0f, h = c.height ? static_cast<float>(c.height) : 1.0f;
    for (const auto& p : body.points) {
        points.push_back(Json::array(
            {rounded((p.x - static_cast<float>(c.left)) / w), rounded((p.y - static_cast<float>(c.top)) / h)}));
    }
    return points;
}

namespace {

// JPEG quality shared by the live picture, the photo and the setup page's picture.
constexpr int PICTURE_QUALITY = 75;

// The front-end's crop of `frame` as the view's square picture; nothing when the frame holds
// no pixels of the crop.
std::optional<std::string> view_picture(quorvin_utils::snapshot::Scaler& scaler, const quorvin_utils::VideoFrame& frame,
                                        const quorvin_utils::Crop& wanted, const char* what) {
    return scaler.jpeg(frame, wanted, PICTURE_SIDE, PICTURE_SIDE, PICTURE_QUALITY,
                       quorvin_utils::snapshot::Filter::Nearest, what);
}

// The region the detector analysed, [left, top, right, bottom] across the crop.
Json detector_region(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c) {
    // Two opposite corners of the detector's unit square, carried into picture pixels. A region
    // from (560, 280) to (1360, 1080) in a 1080x1080 crop at (420, 0) gives [0.13, 0.259, 0.87,
    // 1.0].
    auto a = body.transform.apply({0, 0}), b = body.transform.apply({1, 1});
    float w = c.width ? static_cast<float>(c.width) : 1.0f, h = c.height ? static_cast<float>(c.height) : 1.0f;
    auto x = [&](float v) { return rounded((v - static_cast<float>(c.left)) / w); };
    auto y = [&](float v) { return rounded((v - static_cast<float>(c.top)) / h); };
    return Json::array({x(a.x), y(a.y), x(b.x), y(b.y)});
}

// The health figures of the page, taken from the kiosk's status report.
Json health(const Json& report) {
    // Null for a part that is absent or no object, and for an absent key, so the default empty
    // report still yields the full set of fields.
    auto pick = [&](const char* part, const char* key) -> Json {
        auto p = report.find(part);
        if (p == report.end() || !p->is_object()) return nullptr;
        auto v = p->find(key);
        return v == p->end() ? Json(nullptr) : *v;
    };
    Json links = Json::object();
    // A link that does not say whether it is connected counts as not connected.
    if (auto f = report.find("frontend"); f != report.end() && f->is_object()) {
        for (auto& [name, l] : f->items()) links[name] = l.value("connected", false);
    }
    return Json{{"camera_fps", pick("camera", "fps")},
                {"camera_waiting", pick("camera", "waiting")},
                {"detector_per_s", pick("detector", "answers_per_s")},
                {"detector_ms", pick("detector", "mean_ms")},
                {"frontend", std::move(links)},
                {"photos_waiting", pick("web", "photos_waiting")},
                {"photos_delivered", pick("web", "photos_delivered")},
                {"events_waiting", pick("web", "events_waiting")},
                {"last_error", pick("web", "last_error")},
                {"uptime_s", report.value("uptime_s", 0.0)}};
}

// The camera's picture and the region on it, for the setup page: the upright picture's size,
// the region [left, top, width, height], and the mode the camera gave.
Json camera_status(const quorvin_utils::Crop& region) {
    auto& stats = quorvin_image::CAMERA_STATS();
    const auto info = stats.info();
    // Stays empty until the camera's codec is known. The rate is cut to two decimals and left out
    // when it is not positive: 29.97003 reads "at 29.97/s", 30 reads "at 30/s".
    std::string mode;
    if (!info.codec.empty())
        mode = fmt::format("{} {}x{}", info.codec, info.width, info.height) +
               (info.rate > 0 ? fmt::format(" at {:g}/s", std::round(info.rate * 100) / 100) : "");
    return Json{{"width", stats.width.load(std::memory_order_relaxed)},
                {"height", stats.height.load(std::memory_order_relaxed)},
                {"region", Json::array({region.left, region.top, region.width, region.height})},
                {"mode", mode},
                {"fps", stats.pictures.per_second()}};
}

// The blank line ends the event. The JSON is dumped without indentation and escapes newlines
// inside strings, so it stays on the single data line; bytes that are not UTF-8 are replaced,
// where the default would throw.
std::string sse(const char* event, const Json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) +
           "\n\n";
}

}  // namespace

// The text of a warning, or nothing when there is no view, when it has both certificate and key,
// or when it stays on loopback. An address that does not parse also gives nothing here: listen()
// fails on it with its own message.
std::optional<std::string> plain_beyond_loopback(const std::optional<quorvin_config::config::ViewConfig>& view) {
    if (!view || (view->certificate && view->key)) return std::nullopt;
    auto address = quorvin_config::config::parse_listen(view->listen);
    if (!address || quorvin_config::config::is_loopback(address->host)) return std::nullopt;
    return fmt::format("[view] listens on \"{}\", beyond this machine, over plain HTTP: its token, session cookie and "
                       "the visitors' video cross the network in the clear; give it a `certificate` and `key`",
                       view->listen);
}

LiveView::LiveView(quorvin_config::config::ViewConfig config, std::shared_ptr<std::atomic<bool>> presence,
                   std::shared_ptr<const Board> board, std::function<Json()> report)
    : config_(std::move(config)),
      presence_(std::move(presence)),
      board_(std::move(board)),
      shared_(std::make_shared<Shared>()) {
    // Reads `config_`, since the parameter has been moved from. These fields are set before
    // listen() because the handlers read them without the mutex.
    shared_->keys = std::make_shared<Keys>(config_.token, config_.metrics_token);
    shared_->tls = config_.certificate.has_value();
    // An empty function would throw when called, so the default that reports an empty object stays
    // in place.
    if (report) shared_->report = std::move(report);
    // Captures the board's pointer and not `this`, so the function still works after the LiveView
    // has been moved.
    if (board_) shared_->photo_gone = [board = board_] { return board->last_photo().first == nullptr; };
}

LiveView::~LiveView() = default;
LiveView::LiveView(LiveView&&) noexcept = default;

// Does what can fail on the caller's thread, certificate and socket included, so that a bad
// setting stops run() before the gate's thread starts.
void LiveView::listen() {
    auto address = quorvin_config::config::parse_listen(config_.listen);
    if (!address) quorvin_core::fail("The live view cannot listen on \"" + config_.listen + "\": not host:port");
    std::shared_ptr<tls::ServerContext> tls;
    if (config_.certificate && config_.key) {
        try {
            tls = tls::ServerContext::load(*config_.certificate, *config_.key);
        } catch (const std::exception& e) {
            quorvin_core::fail(fmt::format("The live view cannot serve HTTPS: {}", e.what()));
        }
    }
    auto server = std::make_unique<httplib::Server>();
    server->set_payload_max_length(4096);  // GETs, and the setup page's small region
    install_routes(*server, shared_);
    int listener;
    try {
        // Opened here and not by httplib: the gate takes the connections and passes them to the
        // server's routes.
        listener = gate::listen_tcp(address->host, address->port);
    } catch (const std::exception& e) {
        quorvin_core::fail(fmt::format("The live view cannot listen on {}: {}", config_.listen, e.what()));
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Allows four handlers beyond MAX_STREAMS, then fits the limits to the number of files the
    // process may open.
    gate::Limits limits = gate::fitted(gate::Limits{.handlers = MAX_STREAMS + 4}, files.rlim_cur);
    if (auto why = plain_beyond_loopback(config_)) quorvin_core::log::get("halvo::view")->warn("{}", *why);
    quorvin_core::log::get("halvo::view")
        ->info("Live view on {}://{}/{} (at most {} connections)", tls ? "https" : "http", config_.listen,
               shared_->keys->open()        ? ""
               : config_.metrics_token ? " (a token is asked; the metrics token opens /metrics and /healthz)"
                                       : " (a token is asked)",
               limits.waiting + limits.ready + limits.handlers);
    gate::attach(*server, listener);
    // Shared owns the server and the thread below holds Shared, which keeps the plain server
    // pointer given to the gate valid. The captured `tls` does the same for the certificate's
    // context.
    shared_->server = std::move(server);
    // The gate lives as long as the process; its end ends the publishing loop.
    std::thread([sh = shared_, listener, limits, tls] {
        // An exception leaving a detached thread would end the process. It is stored in Shared
        // instead, where run() wakes, finds it and throws it on its own thread.
        try {
            gate::run(
                listener, limits, [srv = sh->server.get()](gate::Arrived& connection) { gate::serve(*srv, connection); },
                tls ? tls->get() : nullptr);
        } catch (const std::exception& e) {
            sh->fail(quorvin_core::long_form(e));
        }
    }).detach();
}

// Frames are compared by identity, so one that is still the newest on the next pass is not encoded
// again.
void LiveView::publish_picture(const Frame& frame, const quorvin_utils::Crop& wanted) {
    if (!frame || frame == shown_) return;
    if (auto jpeg = view_picture(pictures_, *frame, wanted, "the live view's picture"))
        shared_->publish(Shared::Kind::Picture, std::move(*jpeg));
    // Also set when the crop held no pixels, so that such a frame is not tried again on the next
    // pass.
    shown_ = frame;
}

void LiveView::publish_camera(const Frame& frame) {
    if (!frame || frame == camera_shown_ || !frame->has_data()) return;
    camera_shown_ = frame;
    const quorvin_utils::VideoFrame* picture = frame.get();
    // Declared outside the block because `picture` points to it until the encoding is done.
    quorvin_utils::VideoFrame whole;
    if (frame->is_window()) {
        whole = frame->whole();
        picture = &whole;
    }
    const uint32_t w = picture->width(), h = picture->height();
    // Passes over a picture that is under 2x2 or whose buffer is too small for its size at four
    // bytes a pixel, before the scaler reads it.
    if (w < 2 || h < 2 || picture->stride() < size_t(w) * 4 || picture->data().size() < picture->stride() * h) return;
    // Shrinks to CAMERA_WIDTH but does not enlarge, and keeps the proportions: at a width of 640,
    // 1920x1080 would become 640x360. The product is taken in 64 bits so it cannot overflow, and a
    // very flat picture still gets one row.
    const uint32_t sw = std::min(w, CAMERA_WIDTH), sh = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{h} * sw / w));
    if (auto jpeg = camera_.jpeg_exact(*picture, quorvin_utils::Crop{0, 0, w, h}, static_cast<int>(sw),
                                       static_cast<int>(sh), PICTURE_QUALITY, quorvin_utils::snapshot::Filter::Nearest,
                                       "the setup page's picture"))
        shared_->publish(Shared::Kind::Camera, std::move(*jpeg));
}

// Sends an event on each call, changed or not. `c` must be the crop as fitted to the frame, since
// the points are given relative to it.
void LiveView::publish_pose(const quorvin_utils::Crop& c, bool detections) {
    // Null before there is anything to read; that and an answer without a body both send "pose" as
    // null.
    const auto* averaged = averaged_.read();
    const auto* body = averaged ? quorvin_mediapipe::data::body_of(*averaged) : nullptr;
    // Read once, so the count and the verdict in one event agree.
    unsigned up = board_->hands_up();
    Json pose = {{"present", presence_ && presence_->load(std::memory_order_relaxed)},
                 {"left", rounded(board_->left())},
                 {"right", rounded(board_->right())},
                 {"hands", up},
                 {"verdict", up ? "up" : "down"},
                 {"pose", body ? view_points(*body, c) : Json(nullptr)},
                 // The crop the points are relative to, in the camera's upright picture.
                 {"crop", Json::array({c.left, c.top, c.width, c.height})}};
    // "raw" and "region" are left out when detections are off, and null when they are on but no
    // body was found.
    if (detections) {
        const auto* raw = raw_.read();
        const auto* raw_body = raw ? quorvin_mediapipe::data::body_of(*raw) : nullptr;
        pose["raw"] = raw_body ? view_points(*raw_body, c) : Json(nullptr);
        pose["region"] = raw_body ? detector_region(*raw_body, c) : Json(nullptr);
    }
    shared_->publish(Shared::Kind::Pose, sse("pose", pose));
}

void LiveView::publish_status(const quorvin_utils::Crop& wanted, bool detections, bool screen) {
    auto [photo, number] = board_->last_photo();
    // A photo is encoded once, told by its number, and not before the debug screen is on. This
    // comes ahead of the locked block below because publish() takes the same mutex.
    if (screen && photo && number != photo_encoded_) {
        if (auto jpeg = view_picture(photos_, *photo, wanted, "the live view's photo"))
            shared_->publish(Shared::Kind::Photo, std::move(*jpeg));
        // Recorded even if no picture came out, so a photo that cannot be encoded is not tried
        // again with each status.
        photo_encoded_ = number;
    }
    auto& interaction = state::INTERACTION_STATS();
    bool has_photo;
    {
        Shared& sh = *shared_;
        quorvin_core::MutexLock lock(sh.mutex);
        // Drops the picture but keeps the slot's number, so the next photo still gets a higher
        // one.
        if (!photo) sh.photo.value.reset();  // erased on request
        has_photo = sh.photo.value != nullptr;
    }
    // "photo" is the number of the photo to show, 0 for none. The report and the camera's figures
    // are gathered after the mutex is released.
    Json status = {{"phase", state::phase_name(interaction.phase.load(std::memory_order_relaxed))},
                   {"sessions", interaction.sessions.load(std::memory_order_relaxed)},
                   {"photos", interaction.photos.load(std::memory_order_relaxed)},
                   {"journey", board_->journey()},
                   {"debug", {{"detections", detections}, {"screen", screen}}},
                   {"photo", screen && has_photo ? photo_encoded_ : 0},
                   {"health", health(shared_->report())},
                   {"camera", camera_status(wanted)}};
    shared_->publish(Shared::Kind::Status, sse("status", status));
}

// Does not return: it ends by throwing, either from listen() or once the gate has failed.
void LiveView::run() {
    listen();
    auto& sh = *shared_;
    // Already due, so the first pass with an event viewer sends a status at once.
    auto next_status = std::chrono::steady_clock::now();
    for (;;) {
        int video_viewers, event_viewers, camera_viewers;
        {
            // With nobody watching, the loop sleeps here and encodes nothing. The failure is part
            // of the condition, so fail() wakes it too, and it is tested again on each pass while
            // there are viewers.
            quorvin_core::MutexLock lock(sh.mutex);
            while (!sh.failed && sh.video_viewers == 0 && sh.event_viewers == 0 && sh.camera_viewers == 0)
                sh.changed.wait(sh.mutex);
            if (sh.failed) quorvin_core::fail("The live view on " + config_.listen + " ended: " + sh.failure);
            // Copied so that the work below runs unlocked: publish() needs the mutex, and handlers
            // should not wait for an encoding.
            video_viewers = sh.video_viewers;
            event_viewers = sh.event_viewers;
            camera_viewers = sh.camera_viewers;
        }
        auto tick = std::chrono::steady_clock::now();
        // One frame serves the whole pass, so the picture and the pose's crop belong together.
        auto frame = video_.read_shared();
        const quorvin_utils::Crop wanted = crop::video_crop();
        if (video_viewers > 0) publish_picture(frame, wanted);
        if (camera_viewers > 0) publish_camera(frame);
        if (event_viewers > 0) {
            auto debug = quorvin_networking::webserver::get_draw_debug();
            // The crop is fitted to the frame's real size; without a frame the wanted one is used
            // as it is.
            publish_pose(frame ? frame->fit(wanted) : wanted, debug.detections);
            if (tick >= next_status) {
                // Counted from this pass, not from the last due time, so a long spell without
                // viewers is followed by one status and not by a burst.
                next_status = tick + std::chrono::seconds(1);
                publish_status(wanted, debug.detections, debug.screen);
            }
        }
        // The pass's own time counts towards the period. A pass that overran it goes straight on,
        // and the next period starts from then, with no catching up.
        std::this_thread::sleep_until(tick + PICTURE_PERIOD);
    }
}

}  // namespace halvo::view
