// The live view's HTTP routes: the token check, the page, the streams, the photo, and
// the integrator's /metrics and /healthz. One request per connection (the gate hands over).
#include <httplib.h>

#include <cctype>

#include "halvo/metrics.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_networking/webserver.hpp"
#include "quorvin_utils/health.hpp"
#include "shared.hpp"

extern const unsigned char VIEW_PAGE[];
extern const std::size_t VIEW_PAGE_size;
extern const unsigned char SETUP_PAGE[];
extern const std::size_t SETUP_PAGE_size;

namespace halvo::view {

// The loop runs over the whole of expected whatever was given, and collects differences in diff
// instead of stopping at the first. A length difference counts from the start: "abcd" against
// "abc" matches in all three places compared, but diff is already 1.
bool same_token(std::string_view given, std::string_view expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

// The header wins over the address. "bearer abc" gives "abc", since the scheme is compared without
// regard to case; a bare "Bearer " has nothing after it and falls through to the query. An empty
// query token counts as none given.
std::optional<std::string> request_token(std::string_view authorization, std::string_view query_token) {
    constexpr std::string_view BEARER = "Bearer ";
    if (authorization.size() > BEARER.size()) {
        bool bearer = true;
        for (size_t i = 0; i < BEARER.size(); ++i) {
            bearer = bearer && std::tolower(static_cast<unsigned char>(authorization[i])) ==
                                   std::tolower(static_cast<unsigned char>(BEARER[i]));
        }
        if (bearer) return std::string(authorization.substr(BEARER.size()));
    }
    if (!query_token.empty()) return std::string(query_token);
    return std::nullopt;
}

namespace {

constexpr const char* BOUNDARY = "halvoframe";
using Shared = LiveView::Shared;
using Routed = httplib::Server::HandlerResponse;

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("halvo::view"); }

void common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

// A place among the MAX_STREAMS streams, held by one viewer of a kind until the stream's
// answer is dropped.
class StreamSlot {
public:
    // The slot, or nothing when every place is taken.
    static std::shared_ptr<StreamSlot> take(std::shared_ptr<Shared> sh, Shared::Stream stream, const char* kind) {
        {
            // The limit is checked and the place counted under one lock, so two viewers arriving
            // together cannot both take the last place.
            Shared& s = *sh;
            quorvin_core::MutexLock lock(s.mutex);
            if (s.streams >= MAX_STREAMS) return nullptr;
            ++s.streams;
            ++s.viewers(stream);
            logger()->info("Live view: {} stream opened ({} open)", kind, s.streams);
        }
        // Wakes the publishing loop, which sleeps while nobody watches. Without this the first
        // viewer would wait for a picture that nobody makes.
        sh->changed.notify_all();
        return std::shared_ptr<StreamSlot>(new StreamSlot(std::move(sh), stream, kind));
    }
    // Gives back what take() counted. No wake-up is needed: the publishing loop waits only while
    // there are no viewers, and otherwise reads the counts again on each turn.
    ~StreamSlot() {
        Shared& s = *sh_;
        quorvin_core::MutexLock lock(s.mutex);
        --s.streams;
        --s.viewers(stream_);
        logger()->info("Live view: {} stream closed ({} open)", kind_, s.streams);
    }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    StreamSlot(std::shared_ptr<Shared> sh, Shared::Stream stream, const char* kind)
        : sh_(std::move(sh)), stream_(stream), kind_(kind) {}
    std::shared_ptr<Shared> sh_;
    Shared::Stream stream_;
    const char* kind_;
};

void busy(httplib::Response& res) {
    res.status = 503;
    res.set_content("Too many viewers of this kiosk's live view; try again later.\n", "text/plain");
}

// A parameter's name as the server reads it (percent-decoded: `%74oken` is `token`).
std::string decoded_name(std::string_view item) {
    std::string_view name = item.substr(0, item.find('='));
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) && hex(name[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(name[i] == '+' ? ' ' : name[i]);
        }
    }
    return out;
}

// An address as it may stand in a Location header: bytes that are not allowed there raw
// (controls, space, `\`, `"`, 8-bit bytes, a `%` that starts no escape) are percent-encoded.
std::string location_text(std::string_view address) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        const bool escape = c == '%' && i + 2 < address.size() && std::isxdigit(static_cast<unsigned char>(address[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(address[i + 2]));
        const bool allowed = (c > 0x20 && c < 0x7F && c != '\\' && c != '"' && c != '<' && c != '>' && c != '`' &&
                              c != '^' && c != '{' && c != '}' && c != '|' && c != '%') ||
                             escape;
        if (allowed) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

// The address without its token: the path (one leading slash, so that it never names
// another host) and the other parameters as they came, whatever spelling of `token` they
// used (the server decodes parameter names), encoded for a Location header.
std::string without_token(const httplib::Request& req) {
    std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q), query = q == std::string_view::npos ? "" : target.substr(q + 1);
    while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
    std::string kept;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty() || decoded_name(item) == "token") continue;
        kept += kept.empty() ? "?" : "&";
        kept += item;
    }
    std::string location = path.empty() || path[0] != '/' ? "/" : std::string(path);
    return location_text(location + kept);
}

void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    if (status == 401) res.set_header("WWW-Authenticate", "Bearer realm=\"halvo live view\"");
    res.set_content(text, "text/plain");
}

// Who may see what: the view's token opens everything, its metrics token /metrics and
// /healthz. A token in the address is exchanged for a session cookie (303 to the address
// without it); an address that keeps guessing is answered 429 for a while.
Routed check_token(const Shared& sh, const httplib::Request& req, httplib::Response& res) {
    common_headers(res);
    Keys& keys = *sh.keys;
    if (keys.open()) return Routed::Unhandled;
    auto now = Keys::Clock::now();
    std::string in_address = req.get_param_value("token");
    auto given = request_token(req.get_header_value("Authorization"), in_address);
    Role role = Role::None;
    if (given) {
        role = keys.role_of_token(*given);
        // Only guessing is refused: a right token, or a valid session, always gets in, so that
        // wrong tokens from a shared address (a venue's NAT, a reverse proxy) lock nobody out.
        if (role == Role::None && keys.refused(req.remote_addr, now)) {
            KEY_STATS().refused.fetch_add(1, std::memory_order_relaxed);
            res.set_header("Retry-After", "60");
            refuse(res, 429, "Too many wrong tokens from this address; try again in a minute.\n");
            return Routed::Handled;
        }
        if (role == Role::None) {
            KEY_STATS().wrong.fetch_add(1, std::memory_order_relaxed);
            keys.wrong(req.remote_addr, *given, now);
            refuse(res, 401, "Wrong token for this kiosk's live view.\n");
            return Routed::Handled;
        }
    } else {
        std::string cookies = req.get_header_value("Cookie");
        if (auto session = Keys::session_in(cookies)) role = keys.role_of_session(*session);
    }
    if (req.has_param("token") && role != Role::None) {
        // The token leaves the address (browser history, proxy logs): a cookie stands for it.
        Role kept = in_address.empty() ? role : keys.role_of_token(in_address);
        if (kept == Role::None) kept = role;
        res.status = 303;
        res.set_header("Location", without_token(req));
        // Lax: the page a link from elsewhere (a chat, a fleet dashboard) lands on gets its
        // cookie; a request from another site that changes anything (a POST) does not, and
        // the setup page's changes ask for their own origin and form token besides.
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax{}", Keys::COOKIE,
                                                 keys.new_session(kept), sh.tls ? "; Secure" : ""));
        return Routed::Handled;
    }
    if (role == Role::None) {
        refuse(res, 401,
               "This kiosk's live view needs its token: ?token=... once (a cookie keeps it) or an Authorization: "
               "Bearer header.\n");
        return Routed::Handled;
    }
    if (!opens(role, req.path)) {
        refuse(res, 403, "This key opens the kiosk's /metrics and /healthz only.\n");
        return Routed::Handled;
    }
    return Routed::Unhandled;
}

void page(const httplib::Request&, httplib::Response& res) {
    res.set_content(reinterpret_cast<const char*>(VIEW_PAGE), VIEW_PAGE_size, "text/html; charset=utf-8");
}

void setup_page(const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline' "
                                              "'self'; img-src 'self'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(reinterpret_cast<const char*>(SETUP_PAGE), SETUP_PAGE_size, "text/html; charset=utf-8");
}

// The session's anti-forgery token, which a change from the setup page carries: only a
// script of the view's own origin can read this answer. Nothing for a request without a
// session (a bearer key: change settings over NATS).
std::optional<std::string> session_form_token(const Shared& sh, const httplib::Request& req) {
    const std::string cookies = req.get_header_value("Cookie");
    auto session = Keys::session_in(cookies);
    return sh.keys->form_token(session ? *session : std::string_view());
}

void form_token(const Shared& sh, const httplib::Request& req, httplib::Response& res) {
    auto token = session_form_token(sh, req);
    if (!token) {
        refuse(res, 403, "The setup page's changes need a session: open /setup?token=... in a browser.\n");
        return;
    }
    res.set_content(Json{{"form_token", *token}}.dump(), "application/json");
}

// A change is the page's own: from the view's origin (Origin, and Sec-Fetch-Site where the
// browser sends it), with the session's anti-forgery token.
const char* forged(const Shared& sh, const httplib::Request& req) {
    const std::string origin = req.get_header_value("Origin");
    const std::string host = req.get_header_value("Host");
    if (origin.empty() || host.empty() || origin != std::string(sh.tls ? "https://" : "http://") + host)
        return "a change from another site (or without an Origin) is refused";
    if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin")
        return "a change from another site is refused";
    auto token = session_form_token(sh, req);
    if (!token || !same_token(req.get_header_value("X-Halvo-Form-Token"), *token))
        return "a change without the setup page's anti-forgery token is refused";
    return nullptr;
}

// The region placed on the setup page: {"video_left", "video_width", "video_height"}, saved
// through the same checks, saving and answer as the remote "set_config".
void save_region(const Shared& sh, const httplib::Request& req, httplib::Response& res) {
    if (const char* why = forged(sh, req)) {
        logger()->warn("Live view: setup change from {} refused: {}", req.remote_addr, why);
        res.status = 403;
        res.set_content(Json{{"error", why}}.dump(), "application/json");
        return;
    }
    Json body;
    try {
        body = quorvin_networking::webapi::parse_json_strict(req.body);
    } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(Json{{"error", std::string("not JSON: ") + e.what()}}.dump(), "application/json");
        return;
    }
    static constexpr const char* KEYS[] = {"video_left", "video_width", "video_height"};
    bool shaped = body.is_object() && body.size() == 3;
    for (const char* key : KEYS) shaped = shaped && body.contains(key) && body[key].is_number_unsigned();
    if (!shaped) {
        res.status = 400;
        res.set_content(Json{{"error", "the region is {\"video_left\", \"video_width\", \"video_height\"} in pixels"}}
                            .dump(),
                        "application/json");
        return;
    }
    auto reply = quorvin_networking::quorvin_nats::apply_settings(body, "the live view's setup page (" + req.remote_addr + ")");
    const std::string answer = reply.bytes.value_or("{}");
    if (answer.find("\"error\"") != std::string::npos) res.status = 422;
    res.set_content(answer, "application/json");
}

// For the integrator's monitoring: Prometheus's scrape, and a health check that fails
// (503, naming the parts) by the same rule as halvo-ctl status.
void scrape(const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::text(), metrics::CONTENT_TYPE);
}

void healthz(const Shared& sh, httplib::Response& res) {
    Json problems = quorvin_utils::health::problems(sh.report());
    if (problems.empty()) {
        res.set_content(R"({"status":"ok"})", "application/json");
        return;
    }
    res.status = 503;
    // The replace handler puts a substitute character where a text is not valid UTF-8. By default
    // dump would throw, and the health check would fail without naming the parts.
    res.set_content(problems.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// The next picture of the video stream, or nothing (the viewer is still there) after
// STREAM_CHECK; false when the view has ended.
bool next_picture(Shared& sh, Shared::Kind kind, uint64_t& sent, std::shared_ptr<const std::string>& picture) {
    auto deadline = std::chrono::steady_clock::now() + STREAM_CHECK;
    quorvin_core::MutexLock lock(sh.mutex);
    auto fresh = [&]() REQUIRES(sh.mutex) { return sh.slot(kind).value && sh.slot(kind).number != sent; };
    while (!sh.failed && !fresh() && sh.changed.wait_until(sh.mutex, deadline)) {}
    if (sh.failed) return false;
    if (fresh()) {
        picture = sh.slot(kind).value;
        sent = sh.slot(kind).number;
    }
    return true;
}

// A stream of JPEG pictures: the front-end's square (Video) or the camera's whole picture
// (Camera, for the setup page).
void picture_stream(const std::shared_ptr<Shared>& sh, httplib::Response& res, Shared::Stream stream) {
    const bool whole = stream == Shared::Stream::Camera;
    auto slot = StreamSlot::take(sh, stream, whole ? "camera" : "video");
    if (!slot) return busy(res);
    res.set_chunked_content_provider(std::string("multipart/x-mixed-replace; boundary=") + BOUNDARY,
                                     [sh, slot, whole, sent = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
                                         std::shared_ptr<const std::string> picture;
                                         if (!next_picture(*sh, whole ? Shared::Kind::Camera : Shared::Kind::Picture,
                                                           sent, picture) ||
                                             !sink.is_writable())
                                             return false;
                                         if (!picture) return true;
                                         std::string head = std::string("--") + BOUNDARY +
                                                            "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                                            std::to_string(picture->size()) + "\r\n\r\n";
                                         return sink.write(head.data(), head.size()) &&
                                                sink.write(picture->data(), picture->size()) && sink.write("\r\n", 2);
                                     });
}

// The events not yet sent (status first), or none after STREAM_CHECK; false when the view
// has ended.
bool next_events(Shared& sh, uint64_t& pose_sent, uint64_t& status_sent, std::shared_ptr<const std::string>& pose,
                 std::shared_ptr<const std::string>& status) {
    auto deadline = std::chrono::steady_clock::now() + STREAM_CHECK;
    quorvin_core::MutexLock lock(sh.mutex);
    auto fresh_status = [&]() REQUIRES(sh.mutex) { return sh.status.value && sh.status.number != status_sent; };
    auto fresh_pose = [&]() REQUIRES(sh.mutex) { return sh.pose.value && sh.pose.number != pose_sent; };
    // One wait serves both kinds. Each has its own number, so a fresh pose does not mark a status
    // as sent, and both can go out after the same wake-up.
    while (!sh.failed && !fresh_status() && !fresh_pose() && sh.changed.wait_until(sh.mutex, deadline)) {}
    if (sh.failed) return false;
    if (fresh_status()) {
        status = sh.status.value;
        status_sent = sh.status.number;
    }
    if (fresh_pose()) {
        pose = sh.pose.value;
        pose_sent = sh.pose.number;
    }
    return true;
}

void event_stream(const std::shared_ptr<Shared>& sh, httplib::Response& res) {
    auto slot = StreamSlot::take(sh, Shared::Stream::Events, "events");
    if (!slot) return busy(res);
    // As with the video, the lambda owns the slot and both numbers start at 0, so a new viewer
    // first gets the last status and pose published, if there are any.
    res.set_chunked_content_provider(
        "text/event-stream",
        [sh, slot, pose_sent = uint64_t{0}, status_sent = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
            std::shared_ptr<const std::string> pose, status;
            if (!next_events(*sh, pose_sent, status_sent, pose, status) || !sink.is_writable()) return false;
            if (status && !sink.write(status->data(), status->size())) return false;
            if (pose && !sink.write(pose->data(), pose->size())) return false;
            // A line that begins with a colon is a comment in an event stream, which browsers
            // ignore. It is written only so that a closed connection shows up as a failed write.
            if (!status && !pose) return sink.write(": idle\n\n", 8);  // notices a viewer gone
            return true;
        });
}

void last_photo(Shared& sh, httplib::Response& res) {
    std::shared_ptr<const std::string> photo;
    {
        // The pointer is copied and the lock let go, so publish_status can clear or replace the
        // slot while this answer still holds its own photo.
        quorvin_core::MutexLock lock(sh.mutex);
        photo = sh.photo.value;
    }
    // photo_gone is asked on each request because the slot is cleared only by publish_status,
    // which runs while someone watches the events. An erased photo is thus refused even before the
    // slot is emptied.
    if (!photo || !quorvin_networking::webserver::get_draw_debug().screen || sh.photo_gone()) {
        res.status = 404;
        res.set_content("No photo to show (the draw-debug switch's screen is off, or no photo yet).\n", "text/plain");
        return;
    }
    res.set_content(photo->data(), photo->size(), "image/jpeg");
}

}  // namespace

// A state with real keys that has already failed: requests pass the same token check, but a stream
// opened on it ends at its first call, since next_picture and next_events return false at once.
std::shared_ptr<LiveView::Shared> ended_state(std::optional<std::string> token,
                                              std::optional<std::string> metrics_token) {
    auto sh = std::make_shared<LiveView::Shared>();
    sh->keys = std::make_shared<Keys>(std::move(token), std::move(metrics_token));
    sh->fail("ended");
    return sh;
}

void install_routes(httplib::Server& server, const std::shared_ptr<LiveView::Shared>& shared) {
    std::shared_ptr<Shared> sh = shared;
    server.set_pre_routing_handler([sh](const auto& req, auto& res) { return check_token(*sh, req, res); });
    server.Get("/", page);
    server.Get("/metrics", scrape);
    server.Get("/healthz", [sh](const auto&, auto& res) { healthz(*sh, res); });
    server.Get("/video.mjpg", [sh](const auto&, auto& res) { picture_stream(sh, res, Shared::Stream::Video); });
    server.Get("/setup", setup_page);
    server.Get("/camera.mjpg", [sh](const auto&, auto& res) { picture_stream(sh, res, Shared::Stream::Camera); });
    server.Get("/setup/form-token", [sh](const auto& req, auto& res) { form_token(*sh, req, res); });
    server.Post("/setup/region", [sh](const auto& req, auto& res) { save_region(*sh, req, res); });
    server.Get("/events", [sh](const auto&, auto& res) { event_stream(sh, res); });
    server.Get("/photo.jpg", [sh](const auto&, auto& res) { last_photo(*sh, res); });
}

}  // namespace halvo::view
