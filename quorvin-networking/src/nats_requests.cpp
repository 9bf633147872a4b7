// Remote requests: the machine identifier, the request's shape, and what each command
// does and answers.
#include <fstream>
#include <future>

#include "nats_internal.hpp"
#include "quorvin_config/dyn_config.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/trim.hpp"
#include "quorvin_networking/erasure.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_networking/webserver.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/snapshot.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::quorvin_nats {

using quorvin_core::fail;
using quorvin_utils::json::compact;
using detail::logger;

namespace {

// Turns the text of a remote request into a command and payload, carries the command out and
// builds the answer. parse_request accepts the two shapes of a request, and handle_request picks
// the branch by the command's exact name, passing the longer ones to functions of their own.
// Settings, the draw-debug flags and the tracker are reached through process-wide functions, while
// the frame input, the app channel and the status report are passed in. machine_id stands apart:
// it finds an identifier that can serve as a subject token.
constexpr size_t MAX_MACHINE_ID_BYTES = 256;

// Printable, without white space, wildcards or the token separator.
bool valid_subject_token(const std::string& s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || c == '.' || c == '*' || c == '>') return false;
    }
    // The loop finds nothing wrong with an empty string, so it is refused here.
    return !s.empty();
}


}  // namespace

// Goes through the files in order and takes the first that can be read. A file that is read but is
// empty or unusable fails at once instead of falling through to the next; only when none can be
// read does the last line fail, naming those that were tried.
std::string machine_id(const std::vector<std::filesystem::path>& files) {
    std::string tried;
    for (const auto& f : files) {
        std::ifstream in(f);
        if (in) {
            // An identifier is 32 hexadecimal digits; anything much longer is not one.
            std::string text(MAX_MACHINE_ID_BYTES + 1, '\0');
            // A short file ends the read early without setting bad(), and gcount() gives the real
            // length. The buffer is one byte over the limit, so a file of 257 bytes or more fills
            // it and is told from one of 256.
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            if (!in.bad()) {
                text.resize(static_cast<size_t>(in.gcount()));
                std::string id(quorvin_core::trim(text));
                if (id.empty()) fail("The machine identifier file " + f.string() + " is empty");
                if (text.size() > MAX_MACHINE_ID_BYTES || !valid_subject_token(id)) {
                    fail("The machine identifier in " + f.string() + " is not a usable NATS subject token");
                }
                return id;
            }
        }
        tried += (tried.empty() ? "" : ", ") + f.string();
    }
    fail("Cannot read the machine identifier from " + tried);
}

// The lock is held until the JPEG is made, because read() gives a pointer and the frame behind it
// is not copied first. With no frame the result is nullopt.
std::optional<std::string> get_image(SharedFrameInput& shared) {
    quorvin_core::MutexLock lock(shared.mutex);
    const VideoFrame* frame = shared.input.read();
    if (!frame) return std::nullopt;
    return quorvin_utils::snapshot::half_size_jpeg(*frame);
}

// {"command": "debug", "payload": [true, false]} and ["debug", [true, false]] give the same
// request. The payload may be any JSON value, null included, and other keys of an object are
// ignored; an array must have exactly two elements.
quorvin_core::Expected<NatsRequest> parse_request(std::string_view body) {
    Json j;
    try {
        j = webapi::parse_json_strict(body);
    } catch (const std::exception& e) {
        return quorvin_core::failure(quorvin_utils::cut_for_log(e.what()));
    }
    if (j.is_object()) {
        if (!j.contains("command") || !j.contains("payload") || !j["command"].is_string())
            return quorvin_core::failure("an object without a text \"command\" and a \"payload\"");
        return NatsRequest{j["command"].get<std::string>(), j["payload"]};
    }
    if (j.is_array() && j.size() == 2 && j[0].is_string()) return NatsRequest{j[0].get<std::string>(), j[1]};
    return quorvin_core::failure("neither {\"command\": …, \"payload\": …} nor [command, payload]");
}

namespace {

namespace dc = quorvin_config::dyn_config;

// All or nothing: a refused update names the key and why, and changes nothing.
Reply set_config(const Json& payload, const std::string& origin) {
    if (!payload.is_object()) return {compact(Json{{"error", "Json config should be an object with string keys"}})};
    auto settings = payload.get<std::map<std::string, Json>>();
    dc::Checked applied = dc::update_checked(settings, "asked on " + (origin.empty() ? std::string("NATS") : origin));
    if (!applied) {
        return {compact(Json{{"config", dc::json_map()}, {"error", applied.error().key + ": " + applied.error().why}})};
    }
    // The new values are already in force here, so a failed save is logged and the answer is still
    // the plain configuration.
    try {
        dc::save_values();
    } catch (const std::exception& e) {
        logger()->error("The settings are applied but not saved: {}", quorvin_core::long_form(e));
    }
    return {compact(Json{{"config", dc::json_map()}})};
}

// {"detections": bool, "screen": bool} or [bool, bool] sets the switch; anything else only reads it.
Reply debug(const Json& payload) {
    std::optional<std::pair<bool, bool>> flags;
    if (payload.is_object() && payload.contains("detections") && payload.contains("screen") &&
        payload["detections"].is_boolean() && payload["screen"].is_boolean()) {
        flags = {payload["detections"].get<bool>(), payload["screen"].get<bool>()};
    } else if (payload.is_array() && payload.size() == 2 && payload[0].is_boolean() && payload[1].is_boolean()) {
        flags = {payload[0].get<bool>(), payload[1].get<bool>()};
    }
    if (flags) webserver::set_draw_debug(flags->first, flags->second);
    auto now = webserver::get_draw_debug();
    return {compact(Json{{"detections", now.detections}, {"screen", now.screen}})};
}

// Erases photos from everything the kiosk holds; the answer says how many, and how many the
// web service had received already or may have (its copies stay there). An erasure that could
// not remove every file is answered as an error that names the photos.
Reply erase(const Json& payload) {
    const auto asked = std::chrono::steady_clock::now();
    auto which = erasure::parse(payload);
    if (!which) return {compact(Json{{"error", which.error()}})};
    // Remembered at once: what still holds such a photo lets go of it, also when the tracker
    // is late to make the erasure.
    erasure::remember(*which, asked);
    auto job = std::make_shared<webapi::Track::Erase>();
    job->which = *which;
    std::future<webapi::Track::Erase::Result> done = job->done.get_future();
    if (!webapi::get_track_channel().send(webapi::Track{job})) fail("The tracker is gone");
    // The tracker takes records one after the other and never waits for the web service.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return {compact(Json{{"error", "the tracker did not answer within 10 s: the erasure is remembered and made in "
                                       "its turn; ask again for what it erased"}})};
    webapi::Track::Erase::Result r = done.get();
    const std::string what = which->uuid ? "the photos of " + which->uuid->text()
                                         : "the photos made before " + payload["before"].get<std::string>();
    Json answer = {{"erased", r.erased}, {"delivered_before", r.delivered}, {"on_their_way", r.in_flight}};
    if (r.delivered || r.in_flight)
        answer["note"] = fmt::format("the web service keeps its copies of the {} photos it received{}: ask there to "
                                     "erase them",
                                     r.delivered + r.in_flight, r.in_flight ? " or may have received" : "");
    if (!r.failed.empty()) {
        std::string names;
        for (const webapi::Uuid& id : r.failed) names += (names.empty() ? "" : ", ") + id.text();
        logger()->error("Cannot erase {} on request: the files of {} could not be removed (is the photo folder "
                        "read-only?); they are not delivered until the kiosk restarts",
                        what, names);
        Json failed = Json::array();
        for (const webapi::Uuid& id : r.failed) failed.push_back(id.text());
        answer["not_erased"] = failed;
        answer["error"] = fmt::format("the files of {} photos could not be removed (is the photo folder read-only?): "
                                      "{}; they are not delivered until the kiosk restarts, then they would be: erase "
                                      "them again once the disk can be written",
                                      r.failed.size(), names);
        return {compact(answer)};
    }
    if (which->uuid)
        logger()->info("Erased on request the photos of {}: {} ({} delivered before)", which->uuid->text(), r.erased,
                       r.delivered);
    else
        logger()->info("Erased on request {} photos made before {} ({} delivered before)", r.erased,
                       payload["before"].get<std::string>(), r.delivered);
    return {compact(answer)};
}

Reply status(const std::string& origin, const StatusReport& report) {
    // "quorvin.ab12" gives "ab12", as the prefix is 8 characters long. An origin without it is
    // used whole, and without a report function the answer holds only this identifier.
    std::string id = origin.rfind("quorvin.", 0) == 0 ? origin.substr(8) : origin;
    return {compact(report ? report(id) : Json{{"machine_id", id}})};
}

}  // namespace

Reply apply_settings(const Json& payload, const std::string& origin) { return set_config(payload, origin); }

Reply handle_request(const NatsRequest& request, SharedFrameInput& frame,
                     const std::optional<quorvin_core::Sender<Json>>& app, uint32_t instance,
                     const std::string& origin, const StatusReport& report) {
    const std::string& c = request.command;
    // Counted before the name is compared, so unknown commands are passed to the counter too.
    NATS_STATS().request(c);
    if (c == "config") return {compact(Json{{"config", dc::json_map()}, {"widgets", dc::get_widgets()}})};
    if (c == "set_config") return set_config(request.payload, origin);
    if (c == "info") return {compact(Json{{"instance", instance}, {"machine_name", webapi::HOSTNAME()}})};
    if (c == "restart") {
        logger()->info("Restart command received");
        return {};
    }
    if (c == "resolution") return {compact(Json{{"resolution", "Unknown"}})};
    if (c == "debug") return debug(request.payload);
    if (c == "image") return {get_image(frame)};
    if (c == "status") return status(origin, report);
    if (c == "erase") return erase(request.payload);
    if (c == "app") {
        if (app) app->send(request.payload);  // nobody may be listening; that is fine
        return {};
    }
    logger()->info("Unknown command");
    return {};
}

}  // namespace quorvin_networking::quorvin_nats
