// The live view: journey board, request checks, picture and event publishing, HTTP server.
#include "halvo/view.hpp"

#include <httplib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>


#include "halvo/crop.hpp"
#include "halvo/gate.hpp"
#include "halvo/metrics.hpp"
#include "halvo/state.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/webserver.hpp"
#include "quorvin_utils/health.hpp"
#include "quorvin_utils/jpeg.hpp"
#include "quorvin_utils/text.hpp"

// The page that "/" serves. Its length is taken from VIEW_PAGE_size and not from a terminating
// zero.
extern const unsigned char VIEW_PAGE[];
extern const std::size_t VIEW_PAGE_size;

namespace halvo::view {

namespace {

// Local time of day with milliseconds, such as 09:05:07.042. Both parts come from one reading of
// the clock, so the milliseconds belong to the second shown.
std::string clock_text() {
    auto now = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Three decimals keep the events short: 0.12345 becomes 0.123. The division is done in double, so
// the number prints without the tail a float would add. JSON has no NaN or infinity, so those
// become null.
Json rounded(float v) {
    if (!std::isfinite(v)) return nullptr;
    return std::round(static_cast<double>(v) * 1000.0) / 1000.0;
}

}  // namespace

// ---- journey board ----

void Board::line(const char* kind, std::string text) {
    // The limit applies to each entry and JOURNEY_LINES to their number, so together they bound
    // the memory of the board.
    if (text.size() > JOURNEY_TEXT) text = quorvin_utils::cut_for_log(text, JOURNEY_TEXT);
    Json entry = {{"at", clock_text()}, {"kind", kind}, {"text", std::move(text)}};
    // The entry is complete before the lock is taken, which keeps the time under mutex_ short.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(entry));
    while (lines_.size() > JOURNEY_LINES) lines_.pop_front();
}

// line() takes mutex_ itself, so the inner block releases it first. Between the two steps
// journey() can already show the new session without its command line.
void Board::command(std::string text, std::string session) {
    {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }
    line("command", std::move(text));
}

void Board::message(std::string text) { line("message", std::move(text)); }

// The number grows with each photo, so a reader can notice a new one by comparing numbers and need
// not look at the picture.
void Board::photo(std::shared_ptr<const quorvin_utils::VideoFrame> picture) {
    std::lock_guard lock(mutex_);
    photo_ = std::move(picture);
    ++photo_number_;
}

// Copies the lines under the lock, so the caller can write them out while new ones arrive. An
// empty session is reported as null.
Json Board::journey() const {
    std::lock_guard lock(mutex_);
    Json lines = Json::array();
    for (const auto& l : lines_) lines.push_back(l);
    return Json{{"session", session_.empty() ? Json(nullptr) : Json(session_)}, {"lines", std::move(lines)}};
}

// Returns the picture and its number under one lock, so the two belong together. The picture is
// shared, not copied.
std::pair<std::shared_ptr<const quorvin_utils::VideoFrame>, uint64_t> Board::last_photo() const {
    std::lock_guard lock(mutex_);
    return {photo_, photo_number_};
}

// The one board of the process, made on the first call; the language makes that first call safe
// from several threads.
Board& BOARD() {
    static Board board;
    return board;
}

// ---- request checks ----

bool same_token(std::string_view given, std::string_view expected) {
    // The length difference has to count by itself: "abcd" given for "abc" matches in each
    // compared byte and is refused only because diff starts at 1.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    // Runs over the whole expected token without an early exit, so the time taken does not tell
    // where the first difference lies. A shorter given token is read as zeros past its end.
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

// The header wins over the query. A header with another scheme, or with nothing after "Bearer ",
// falls through to the query token, and an empty query token counts as none given.
std::optional<std::string> request_token(std::string_view authorization, std::string_view query_token) {
    constexpr std::string_view BEARER = "Bearer ";
    if (authorization.size() > BEARER.size()) {
        bool bearer = true;
        // The scheme is compared without regard to case, so "bearer abc" yields "abc"; the token
        // itself is passed on unchanged.
        for (size_t i = 0; i < BEARER.size(); ++i) {
            bearer = bearer && std::tolower(static_cast<unsigned char>(authorization[i])) ==
                                   std::tolower(static_cast<unsigned char>(BEARER[i]));
        }
        if (bearer) return std::string(authorization.substr(BEARER.size()));
    }
    if (!query_token.empty()) return std::string(query_token);
    return std::nullopt;
}

// Turns frame pixels into fractions of the crop: with left 100 and width 400, x = 300 becomes 0.5.
// Points outside the crop are kept and fall below 0 or above 1.
Json view_points(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c) {
    Json points = Json::array();
    // A crop with no width or height divides by 1, which avoids a division by zero.
    float w = c.width ? static_cast<float>(c.width) : 1.0f, h = c.height ? static_cast<float>(c.height) : 1.0f;
    for (const auto& p : body.points) {
        points.push_back(Json::array(
            {rounded((p.x - static_cast<float>(c.left)) / w), rounded((p.y - static_cast<float>(c.top)) / h)}));
    }
    return points;
}

// ---- the server and the publishing loop ----

struct LiveView::Shared {
    // Without a value the routes ask for no token. It is set before the server starts and only
    // read afterwards, so it is read without the mutex.
    std::optional<std::string> token;
    std::mutex mutex;
    std::condition_variable changed;  // a new picture or event, a viewer more or less, the end
    // Changed under mutex by join and leave in install_routes. streams is the sum of the two
    // viewer counts and is what MAX_STREAMS limits.
    int video_viewers = 0, event_viewers = 0, streams = 0;
    // Each number goes up with its slot. The first publish makes it 1, so a stream that starts
    // with 0 knows it has sent nothing yet.
    uint64_t picture_number = 0, pose_number = 0, status_number = 0;
    // Published strings are not changed, only replaced. A stream that is still writing an older
    // one keeps it alive through its own pointer.
    std::shared_ptr<const std::string> picture, pose, status, photo;
    // Once set it stays set: the streams end and run() stops with the text in failure.
    bool failed = false;
    std::string failure;
    std::unique_ptr<httplib::Server> server;  // lives as long as the process

    // Stores a new value and wakes the waiting streams. The string is built before the lock, and
    // slot and number change under the same lock, so a stream does not see a new number with an
    // old value. The caller passes the number that belongs to the slot.
    void publish(std::shared_ptr<const std::string>& slot, uint64_t& number, std::string value) {
        auto shared = std::make_shared<const std::string>(std::move(value));
        {
            std::lock_guard lock(mutex);
            slot = std::move(shared);
            ++number;
        }
        changed.notify_all();
    }
};

namespace {

// Used both in the content type and ahead of each picture; the two have to agree or the browser
// cannot split the stream.
constexpr const char* BOUNDARY = "halvoframe";
// How long a stream waits for something new before it checks its viewer is still there.
constexpr auto STREAM_CHECK = std::chrono::seconds(1);
constexpr int PICTURE_QUALITY = 75;

// Scales the front-end's crop of `frame` to PICTURE_SIDE square and encodes it; nothing
// when the frame holds no pixels of the crop. Nearest-pixel sampling: a view for people
// watching from a phone does not need better, and it costs a tenth of a filtered scale.
class PictureEncoder {
public:
    // Fits the crop to the frame, samples it into scaled_ and encodes that. The buffers are kept
    // between calls to save allocations, so one encoder must not be used by two threads at once.
    std::optional<std::string> encode(const quorvin_utils::VideoFrame& frame, const quorvin_utils::Crop& wanted,
                                      const char* what) {
        if (!frame.has_data()) return std::nullopt;
        quorvin_utils::Crop c = frame.fit(wanted);
        if (c.width == 0 || c.height == 0) return std::nullopt;
        constexpr size_t SIDE = PICTURE_SIDE;
        columns_.resize(SIDE);
        // Byte offsets from the crop's left edge, at 4 bytes a pixel. Adding half the width
        // samples the middle of each step: with a crop twice SIDE wide, x = 0 takes column 1, byte
        // 4, and the last x takes the last column. The result stays below c.width, so no read
        // leaves the crop.
        for (size_t x = 0; x < SIDE; ++x) columns_[x] = 4 * ((x * c.width + c.width / 2) / SIDE);
        scaled_.resize(SIDE * SIDE * 4);
        for (size_t y = 0; y < SIDE; ++y) {
            // Rows are sampled by the same rule as columns, then shifted by the crop's top.
            const uint8_t* row = frame.row(c.top + (y * c.height + c.height / 2) / SIDE, c.left);
            uint8_t* out = scaled_.data() + y * SIDE * 4;
            for (size_t x = 0; x < SIDE; ++x) std::memcpy(out + 4 * x, row + columns_[x], 4);
        }
        return quorvin_utils::jpeg::encode_rgba(scaled_.data(), PICTURE_SIDE, SIDE * 4, PICTURE_SIDE, PICTURE_QUALITY,
                                                what);
    }

private:
    std::vector<size_t> columns_;
    std::vector<uint8_t> scaled_;
};

// The region the detector analysed, [left, top, right, bottom] across the crop.
Json detector_region(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c) {
    // The transform carries the unit square to frame pixels, so its two opposite corners span the
    // region. They are then turned into fractions of the crop as in view_points, so the page can
    // draw both over the same picture.
    auto a = body.transform.apply({0, 0}), b = body.transform.apply({1, 1});
    float w = c.width ? static_cast<float>(c.width) : 1.0f, h = c.height ? static_cast<float>(c.height) : 1.0f;
    auto x = [&](float v) { return rounded((v - static_cast<float>(c.left)) / w); };
    auto y = [&](float v) { return rounded((v - static_cast<float>(c.top)) / h); };
    return Json::array({x(a.x), y(a.y), x(b.x), y(b.y)});
}

// The health figures of the page, taken from the kiosk's status report.
Json health() {
    Json report = quorvin_networking::quorvin_nats::status_report("");
    // A part or key that the report lacks becomes null, so the page still gets its other figures.
    auto pick = [&](const char* part, const char* key) -> Json {
        auto p = report.find(part);
        if (p == report.end() || !p->is_object()) return nullptr;
        auto v = p->find(key);
        return v == p->end() ? Json(nullptr) : *v;
    };
    Json links = Json::object();
    if (auto f = report.find("frontend"); f != report.end() && f->is_object()) {
        // Keeps only whether each link is connected and drops the time of the change.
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

// An event ends at the first blank line, so data must stay on one line. The compact dump has no
// line breaks and escapes those inside strings; invalid UTF-8 is replaced instead of throwing.
std::string sse(const char* event, const Json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) +
           "\n\n";
}

// Set before routing, so refusals carry these headers too. no-store keeps pictures and photos out
// of caches, and no-referrer keeps an address with ?token= in it from being passed on to other
// pages.
void common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

// A state that has already failed: its streams end on their first turn instead of waiting for
// pictures, while the token check and the plain routes work as usual.
std::shared_ptr<LiveView::Shared> ended_state(std::optional<std::string> token) {
    auto sh = std::make_shared<LiveView::Shared>();
    sh->token = std::move(token);
    sh->failed = true;
    sh->failure = "ended";
    return sh;
}

// Registers the token check and all routes. The handlers hold shared by value, so the state lives
// as long as they do. The streams take what run() publishes and do no encoding themselves.
void install_routes(httplib::Server& server, const std::shared_ptr<LiveView::Shared>& shared) {
    using Shared = LiveView::Shared;
    auto log = quorvin_core::log::get("halvo::view");
    auto sh = shared;
    // Runs ahead of each route. Unhandled lets the request go on to its route; Handled ends it
    // here with the 401.
    server.set_pre_routing_handler([sh](const httplib::Request& req, httplib::Response& res) {
        common_headers(res);
        if (!sh->token) return httplib::Server::HandlerResponse::Unhandled;
        auto given = request_token(req.get_header_value("Authorization"), req.get_param_value("token"));
        // A request with no token at all is refused like one with a wrong token.
        if (given && same_token(*given, *sh->token)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"halvo live view\"");
        res.set_content("This kiosk's live view needs its token: ?token=... or an Authorization: Bearer header.\n",
                        "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(reinterpret_cast<const char*>(VIEW_PAGE), VIEW_PAGE_size, "text/html; charset=utf-8");
    });

    // For the integrator's monitoring: Prometheus's scrape, and a health check that fails
    // (503, naming the parts) by the same rule as halvo-ctl status.
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics::text(), metrics::CONTENT_TYPE);
    });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        Json problems = quorvin_utils::health::problems(quorvin_networking::quorvin_nats::status_report(""));
        if (problems.empty()) {
            res.set_content(R"({"status":"ok"})", "application/json");
            return;
        }
        res.status = 503;
        res.set_content(problems.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
    });

    // Takes a stream place and counts a viewer of one kind; refuses beyond MAX_STREAMS.
    auto join = [sh, log](int Shared::*viewers, const char* kind) {
        std::lock_guard lock(sh->mutex);
        // Tested and counted under one lock, so two requests at the same moment cannot both take
        // the last place.
        if (sh->streams >= MAX_STREAMS) return false;
        ++sh->streams;
        ++(sh.get()->*viewers);
        log->info("Live view: {} stream opened ({} open)", kind, sh->streams);
        // Wakes run(), which sleeps without a timeout while nobody is watching.
        sh->changed.notify_all();
        return true;
    };
    auto leave = [sh, log](int Shared::*viewers, const char* kind) {
        // Returned as the releaser that httplib calls when the stream is over, whether it ended
        // well or not; the success flag is therefore ignored.
        return [sh, log, viewers, kind](bool) {
            std::lock_guard lock(sh->mutex);
            --sh->streams;
            --(sh.get()->*viewers);
            log->info("Live view: {} stream closed ({} open)", kind, sh->streams);
        };
    };
    auto busy = [](httplib::Response& res) {
        res.status = 503;
        res.set_content("Too many viewers of this kiosk's live view; try again later.\n", "text/plain");
    };

    server.Get("/video.mjpg", [sh, join, leave, busy](const httplib::Request&, httplib::Response& res) {
        if (!join(&Shared::video_viewers, "video")) return busy(res);
        res.set_chunked_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + BOUNDARY,
            [sh, sent = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
                std::shared_ptr<const std::string> picture;
                {
                    std::unique_lock lock(sh->mutex);
                    // Waits for a picture this stream has not sent, but no longer than
                    // STREAM_CHECK, so a viewer who has left is noticed even when no pictures
                    // come.
                    sh->changed.wait_for(lock, STREAM_CHECK,
                                         [&] { return sh->failed || (sh->picture && sh->picture_number != sent); });
                    if (sh->failed) return false;
                    // Tested again because the wait may have ended by timeout. A slow viewer skips
                    // to the latest picture: if it sent number 4 and 7 is current, 5 and 6 are not
                    // sent.
                    if (sh->picture_number != sent && sh->picture) {
                        picture = sh->picture;
                        sent = sh->picture_number;
                    }
                }
                // From here the lock is released, so a slow connection does not hold up the
                // publisher or other viewers.
                if (!sink.is_writable()) return false;
                // Returning true without writing makes httplib call the provider again, which
                // starts the next wait.
                if (!picture) return true;
                std::string head = std::string("--") + BOUNDARY +
                                   "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(picture->size()) + "\r\n\r\n";
                // A failed write returns false, which ends the stream and gives its place back.
                return sink.write(head.data(), head.size()) && sink.write(picture->data(), picture->size()) &&
                       sink.write("\r\n", 2);
            },
            leave(&Shared::video_viewers, "video"));
    });

    server.Get("/events", [sh, join, leave, busy](const httplib::Request&, httplib::Response& res) {
        if (!join(&Shared::event_viewers, "events")) return busy(res);
        res.set_chunked_content_provider(
            "text/event-stream",
            [sh, pose_sent = uint64_t{0}, status_sent = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
                std::shared_ptr<const std::string> pose, status;
                {
                    std::unique_lock lock(sh->mutex);
                    // Wakes for either kind of event, so a pose does not wait for the next status.
                    // Each kind has its own sent number.
                    sh->changed.wait_for(lock, STREAM_CHECK, [&] {
                        return sh->failed || (sh->pose && sh->pose_number != pose_sent) ||
                               (sh->status && sh->status_number != status_sent);
                    });
                    if (sh->failed) return false;
                    // Both kinds are picked up under the same lock, and the status is written
                    // first when both are new.
                    if (sh->status && sh->status_number != status_sent) {
                        status = sh->status;
                        status_sent = sh->status_number;
                    }
                    if (sh->pose && sh->pose_number != pose_sent) {
                        pose = sh->pose;
                        pose_sent = sh->pose_number;
                    }
                }
                if (!sink.is_writable()) return false;
                if (status && !sink.write(status->data(), status->size())) return false;
                if (pose && !sink.write(pose->data(), pose->size())) return false;
                // The line starts with a colon, which browsers ignore as a comment; 8 is its exact
                // length with the two line ends.
                if (!status && !pose) return sink.write(": idle\n\n", 8);  // notices a viewer gone
                return true;
            },
            leave(&Shared::event_viewers, "events"));
    });

    server.Get("/photo.jpg", [sh](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<const std::string> photo;
        {
            std::lock_guard lock(sh->mutex);
            // Only the pointer is copied under the lock; the bytes are sent after it is released.
            photo = sh->photo;
        }
        // The switch is asked on each request, so turning the screen off hides a photo that was
        // encoded earlier.
        if (!photo || !quorvin_networking::webserver::get_draw_debug().screen) {
            res.status = 404;
            res.set_content("No photo to show (the draw-debug switch's screen is off, or no photo yet).\n",
                            "text/plain");
            return;
        }
        res.set_content(photo->data(), photo->size(), "image/jpeg");
    });

}

LiveView::LiveView(quorvin_config::config::ViewConfig config, std::shared_ptr<std::atomic<bool>> presence)
    : config_(std::move(config)), presence_(std::move(presence)), shared_(std::make_shared<Shared>()) {
    // Read from config_, because the parameter has already been moved from.
    shared_->token = config_.token;
}

LiveView::~LiveView() = default;
LiveView::LiveView(LiveView&&) noexcept = default;

// Opens the listener, serves requests on a second thread and then publishes pictures and events
// from this one for as long as someone watches. It does not return: each way out goes through
// fail.
void LiveView::run() {
    auto log = quorvin_core::log::get("halvo::view");
    auto address = quorvin_config::config::parse_listen(config_.listen);
    // fail must not return, as address is dereferenced further down.
    if (!address) quorvin_core::fail("The live view cannot listen on \"" + config_.listen + "\": not host:port");
    auto sh = shared_;

    auto server = std::make_unique<httplib::Server>();
    server->set_payload_max_length(4096);  // the view only answers GET
    install_routes(*server, sh);

    int listener;
    try {
        listener = gate::listen_tcp(address->host, address->port);
    } catch (const std::exception& e) {
        quorvin_core::fail(fmt::format("The live view cannot listen on {}: {}", config_.listen, e.what()));
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // A stream holds its handler until the viewer leaves, so four more than MAX_STREAMS leave room
    // for the page, the photo and the checks. The limits are then fitted to the number of files
    // the process may open.
    gate::Limits limits = gate::fitted(gate::Limits{.handlers = MAX_STREAMS + 4}, files.rlim_cur);
    std::string url = fmt::format("http://{}/", config_.listen);
    log->info("Live view on {}{} (at most {} connections)", url, sh->token ? " (a token is asked)" : "",
              limits.waiting + limits.ready + limits.handlers);
    gate::attach(*server, listener);
    // The server is given to the shared state before the thread starts; the thread uses a plain
    // pointer, and its copy of sh keeps the server alive.
    sh->server = std::move(server);
    std::thread listener_thread([sh, srv = sh->server.get(), listener, limits] {
        // Stays as the reason when gate::run returns without an exception, which also counts as
        // the end of the view.
        std::string why = "the server stopped";
        try {
            gate::run(listener, limits, [srv](int fd) { gate::serve_http(*srv, fd); });
        } catch (const std::exception& e) {
            why = quorvin_core::long_form(e);
        }
        {
            // Set under the mutex, so a waiting thread cannot miss the change between its test and
            // its sleep.
            std::lock_guard lock(sh->mutex);
            sh->failed = true;
            sh->failure = why;
        }
        // Wakes the streams, so that they close, and the loop below, which then fails with the
        // reason.
        sh->changed.notify_all();
    });
    listener_thread.detach();  // the gate lives as long as the process: the loop below never returns

    PictureEncoder pictures, photos;
    // The last frame tried. Holding it also keeps its memory in use, so a new frame cannot appear
    // at the same address and be taken for the old one.
    std::shared_ptr<const quorvin_utils::VideoFrame> shown;
    uint64_t photo_encoded = 0;
    // Already due, so the first pass with an event viewer sends a status at once.
    auto next_status = std::chrono::steady_clock::now();
    for (;;) {
        int video_viewers, event_viewers;
        {
            std::unique_lock lock(sh->mutex);
            // Sleeps while there are no viewers, so an unwatched view encodes nothing.
            sh->changed.wait(lock, [&] { return sh->failed || sh->video_viewers > 0 || sh->event_viewers > 0; });
            if (sh->failed) quorvin_core::fail("The live view on " + config_.listen + " ended: " + sh->failure);
            // Copied so that the rest of the pass runs without the lock; a viewer who joins
            // meanwhile is served from the next pass.
            video_viewers = sh->video_viewers;
            event_viewers = sh->event_viewers;
        }
        auto tick = std::chrono::steady_clock::now();
        auto frame = video_.read_shared();
        const quorvin_utils::Crop wanted = crop::video_crop();
        // The same fit that the encoder makes, so the points line up with the picture. Without a
        // frame the crop is used as it is.
        quorvin_utils::Crop c = frame ? frame->fit(wanted) : wanted;
        if (video_viewers > 0 && frame && frame != shown) {
            if (auto jpeg = pictures.encode(*frame, wanted, "the live view's picture")) {
                sh->publish(sh->picture, sh->picture_number, std::move(*jpeg));
            }
            // Set even when encoding gave nothing, so a frame that cannot be shown is not tried
            // again on each pass.
            shown = frame;
        }
        if (event_viewers > 0) {
            auto debug = quorvin_networking::webserver::get_draw_debug();
            const Board& board = BOARD();
            const auto* averaged = averaged_.read();
            const auto* body = averaged ? quorvin_mediapipe::data::body_of(*averaged) : nullptr;
            unsigned up = board.hands_up();
            // present is false when no presence flag was given, and pose is null when there is no
            // body.
            Json pose = {{"present", presence_ && presence_->load(std::memory_order_relaxed)},
                         {"left", rounded(board.left())},
                         {"right", rounded(board.right())},
                         {"hands", up},
                         {"verdict", up ? "up" : "down"},
                         {"pose", body ? view_points(*body, c) : Json(nullptr)}};
            // The unaveraged points and the detector's region are added only while the detections
            // switch is on; otherwise the keys are absent, not null.
            if (debug.detections) {
                const auto* raw = raw_.read();
                const auto* raw_body = raw ? quorvin_mediapipe::data::body_of(*raw) : nullptr;
                pose["raw"] = raw_body ? view_points(*raw_body, c) : Json(nullptr);
                pose["region"] = raw_body ? detector_region(*raw_body, c) : Json(nullptr);
            }
            // Published on each pass, even when nothing has changed.
            sh->publish(sh->pose, sh->pose_number, sse("pose", pose));
            if (tick >= next_status) {
                // Counted from this pass and not from the last due time, so a pause without
                // viewers is not followed by a burst of statuses.
                next_status = tick + std::chrono::seconds(1);
                auto [photo, number] = board.last_photo();
                // While the screen switch is off photo_encoded stays behind, so a photo taken in
                // that time is encoded once the switch is on.
                if (debug.screen && photo && number != photo_encoded) {
                    // publish needs a counter, but no stream waits for photos, so this one is
                    // dropped after the call.
                    uint64_t versions = 0;
                    if (auto jpeg = photos.encode(*photo, wanted, "the live view's photo")) {
                        sh->publish(sh->photo, versions, std::move(*jpeg));
                    }
                    // Marked as done even if encoding failed, so the same photo is tried only
                    // once.
                    photo_encoded = number;
                }
                auto& interaction = state::INTERACTION_STATS();
                // The photo number changes with each new photo, which tells the page when to load
                // it again; 0 means there is none to show. sh->photo is read without the lock
                // because only this thread writes it.
                Json status = {{"phase", state::phase_name(interaction.phase.load(std::memory_order_relaxed))},
                               {"sessions", interaction.sessions.load(std::memory_order_relaxed)},
                               {"photos", interaction.photos.load(std::memory_order_relaxed)},
                               {"journey", board.journey()},
                               {"debug", {{"detections", debug.detections}, {"screen", debug.screen}}},
                               {"photo", debug.screen && sh->photo ? photo_encoded : 0},
                               {"health", health()}};
                sh->publish(sh->status, sh->status_number, sse("status", status));
            }
        }
        // Measured from the start of the pass, so the work counts towards the period; a pass that
        // took longer goes straight on to the next.
        std::this_thread::sleep_until(tick + PICTURE_PERIOD);
    }
}

}  // namespace halvo::view
