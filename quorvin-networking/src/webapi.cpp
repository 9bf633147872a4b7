// Web service client: requests, their bodies and the answers they read.
#include "quorvin_networking/webapi.hpp"
#include "quorvin_networking/web_stats.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "quorvin_config/config.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/photo.hpp"
#include "quorvin_utils/files.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_core::failf;

namespace {
// Builds the JSON bodies for events, e-mails, photos and heartbeats and sends them all through
// post_json(), which also records each request in WEB_STATS(). Failures take two ways:
// send_event(), upload_photo(), photo_full(), photo_data() and the member heartbeat() throw, so a
// caller can try again, while track(), email(), email_file() and photo_email() log and return. A
// photo is composed, stored on disk and then uploaded; the id and address in the answer feed the
// e-mail that may follow. Instance 0 turns sending off at the entry points.
constexpr const char* TARGET = "quorvin_networking::webapi";

using quorvin_utils::cut_for_log;
using quorvin_utils::json::compact;

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get(TARGET); }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The answer's body, collected up to MAX_ANSWER_BYTES.
struct Answer {
    std::string body;
    bool too_long = false;
};

// Called by curl for each piece of the answer. Returning less than the piece's size makes curl end
// the transfer with an error, and too_long tells post_json() why. The test comes before the
// append, so the body never passes the limit.
size_t collect(char* data, size_t size, size_t n, void* out) {
    auto* answer = static_cast<Answer*>(out);
    if (answer->body.size() + size * n > MAX_ANSWER_BYTES) {
        answer->too_long = true;
        return 0;  // stops the transfer
    }
    answer->body.append(data, size * n);
    return size * n;
}

// E-mail attachments longer than this are refused.
constexpr size_t MAX_ATTACHMENT_BYTES = 32u << 20;
}  // namespace

// Worked out once and kept for the process. The name goes into JSON, which must be UTF-8, so other
// bytes are replaced by a fixed text.
const std::string& HOSTNAME() {
    static const std::string name = [] {
        char buf[256] = {};
        // One byte less than the zeroed buffer, so a name cut short still ends in a zero.
        if (gethostname(buf, sizeof buf - 1) != 0) return std::string("no-hostname");
        std::string s(buf);
        if (!quorvin_utils::is_valid_utf8(s)) return std::string("hostname-str-error");
        return s;
    }();
    return name;
}

std::string utc_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Eight digits and the terminator fit.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

std::string photo_file_name(const std::string& date, const Uuid& uuid) { return date + "-" + uuid.text() + ".jpg"; }

Uuid Uuid::v4() {
    Uuid u;
    uuid_generate_random(u.bytes.data());
    return u;
}

std::string Uuid::text() const {
    // 36 characters of text and the terminator.
    char buf[37];
    uuid_unparse_lower(bytes.data(), buf);
    return buf;
}

// Accepts only the spelling text() produces: uuid_parse() also takes upper case, and comparing the
// text again refuses that. `out` is untouched on failure.
bool Uuid::parse(const std::string& text, Uuid& out) {
    Uuid u;
    if (text.size() != 36 || uuid_parse(text.c_str(), u.bytes.data()) != 0 || u.text() != text) return false;
    out = u;
    return true;
}

Json parse_json_strict(std::string_view text) { return quorvin_utils::json::parse(text, {.unique_keys = true}); }

// Throws unless the body is an object with a usable `id` and `url`; other fields are ignored. This
// is how an error page from the service becomes a failed upload.
ResponseData parse_response_data(const std::string& body) {
    Json j;
    try {
        j = parse_json_strict(body);
    } catch (const std::exception& e) {
        fail("Cannot decode the response: " + cut_for_log(e.what()));
    }
    if (!j.is_object()) fail("Cannot decode the response: expected an object");
    if (!j.contains("id")) fail("Cannot decode the response: missing field `id`");
    if (!j.contains("url")) fail("Cannot decode the response: missing field `url`");
    const Json& id = j["id"];
    // A non-negative number passes whether it is held as signed or unsigned: 5 is taken, -1 and
    // 5.0 are refused.
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) {
        fail("Cannot decode the response: `id` is not a non-negative integer: " + cut_for_log(compact(id)));
    }
    if (!j["url"].is_string()) fail("Cannot decode the response: `url` is not a string");
    return ResponseData{id.get<uint64_t>(), j["url"].get<std::string>()};
}

// Returns for any HTTP status, so callers that care must look at the answer. Throws Unreachable
// when the transfer fails, and an ordinary error when the answer is too long.
HttpResponse post_json(const std::string& url, const Json& body, std::chrono::seconds stall,
                       const std::vector<std::string>& extra_headers) {
    static std::once_flag once;
    // curl's global set-up must be finished before handles are used, and several threads may
    // arrive here first; call_once makes the others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) fail("Cannot create an HTTP client");
    std::string text = compact(body);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip
    for (const std::string& h : extra_headers) {  // appended to the list's end; its head stays
        if (!curl_slist_append(headers.get(), h.c_str())) fail("Cannot build an HTTP request: out of memory");
    }
    Answer answer;
    // Zeroed so that an empty text shows that curl wrote no detail; the general text for the code
    // is used then.
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so `text` must live until the transfer is over. The same holds
    // for the header list, the error buffer and `answer`.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    // No total limit: a slow service is not a dead one. A transfer (the request's body
    // going out, the wait for the answer, the answer coming in) that moves fewer than
    // LOW_SPEED_BYTES a second for `stall` is given up; with the bounded body and answer,
    // every request ends.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(LOW_SPEED_BYTES));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    auto started = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc != CURLE_OK) {
        WEB_STATS().request(url, Outcome::Unreachable, took);
        // Throws the cause first and catches it at once, so that the outer error naming the
        // address can carry it nested.
        try {
            if (answer.too_long) failf("the answer is longer than the limit of {} bytes", MAX_ANSWER_BYTES);
            fail(error[0] ? error : curl_easy_strerror(rc));
        } catch (...) {
            if (answer.too_long) fail("HTTP POST error " + url);
            std::throw_with_nested(Unreachable("HTTP POST error " + url));
        }
    }
    HttpResponse response;
    response.body = std::move(answer.body);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // 204 counts as Ok, 404 as Refused; both are returned to the caller alike.
    WEB_STATS().request(url, response.status >= 200 && response.status < 300 ? Outcome::Ok : Outcome::Refused, took);
    return response;
}

// Four characters for every three bytes begun: 5 bytes give (5 + 2) / 3 = 2 groups, 8 characters.
// EVP_EncodeBlock() also writes a closing zero, which falls on the string's own terminator. The
// size must fit an int.
std::string base64(const uint8_t* data, size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

Settings Settings::from_config() {
    const auto& config = quorvin_config::config::CONFIG();
    Settings s;
    s.instance = config.instance;
    s.base_url = config.web_api_url.value_or(HALVO_DEFAULT_WEB_API_URL);
    if (config.photo_retention_days) s.photo_retention = std::chrono::hours(24) * *config.photo_retention_days;
    // Left empty when the executable's place is unknown: the tracker names that.
    s.photo_dir = config.photo_folder().value_or(std::filesystem::path());
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime == '/') {
        std::string first(runtime);  // systemd lists several folders with ':'
        s.spill_dir = std::filesystem::path(first.substr(0, first.find(':'))) / "records";
    }
    return s;
}

namespace {
// Throws TryLater or Error for an answer whose status is not 2xx.
void check_status(const HttpResponse& r, const std::string& url) {
    if (r.status >= 200 && r.status < 300) return;
    std::string what = fmt::format("HTTP POST {} answered {}: {}", url, r.status, cut_for_log(r.body, 200));
    if (says_try_later(r.status)) throw TryLater(what + " (tried again later)");
    fail(what);
}
}  // namespace

void WebApi::send_event(const std::string& name, const Json& meta, const std::optional<Uuid>& key) const {
    if (s_.instance == 0) return;
    Json body = {
        {"event", name}, {"game_instance", s_.instance}, {"meta", meta}, {"tracking", HOSTNAME() + "." + VERSION}};
    std::vector<std::string> headers;
    if (key) headers.push_back("Idempotency-Key: " + key->text());
    const std::string url = s_.base_url + "/api/games/tracking/";
    check_status(post_json(url, body, s_.stall, headers), url);
}

void WebApi::track(const std::string& name, const Json& meta) const {
    try {
        send_event(name, meta);
    } catch (const Unreachable&) {
        logger()->error("Error tracking {}: {}", cut_for_log(name), cut_for_log(compact(meta)));
    } catch (const std::exception&) {
        // Answered: sent once and not kept (the outbox's events are the ones tried again).
    }
}

void WebApi::email(const std::string& to, const std::string& template_id, const Json& content) const {
    if (s_.instance == 0) return;
    Json body = {{"alt", true}, {"content", content}, {"template_id", template_id}, {"to", to}};
    try {
        post_json(s_.base_url + "/api/email/", body, s_.stall);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", to, compact(content));
    }
}

void WebApi::email_file(const std::string& to, const std::string& template_id, const Json& content,
                        const std::string& path, const std::string& attachment_name, const std::string& mime) const {
    if (s_.instance == 0) return;
    std::string bytes;
    try {
        // Bounded because the whole file is held in memory and grows by a third as base64: 32 MiB
        // become about 43 MiB.
        bytes = quorvin_utils::files::read_limited(path, MAX_ATTACHMENT_BYTES);
    } catch (const std::exception& e) {
        logger()->error("Error reading email_file {}: {}", path, quorvin_core::long_form(e));
        return;
    }
    if (bytes.empty()) {
        logger()->error("Empty email_file {}", path);
        return;
    }
    Json body = {{"base64_attachment", base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())},
                 {"base64_attachment_game_instance_id", s_.instance},
                 {"base64_attachment_game_upload", true},
                 {"base64_attachment_mime", mime},
                 {"base64_attachment_name", attachment_name},
                 {"content", content},
                 {"template_id", template_id},
                 {"to", to},
                 {"tracking", HOSTNAME() + "." + VERSION}};
    logger()->info("Sending e-mail to {} with attachment {}", to, attachment_name);
    try {
        post_json(s_.base_url + "/api/email/", body, s_.stall);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", to, compact(content));
        return;
    }
    logger()->info("E-mail sent to {} with attachment {}", to, attachment_name);
}

// Failures stop here: the photo is already uploaded, and an exception would make the caller treat
// it as not delivered. `what` serves only the log line.
void WebApi::photo_email(const Email& email, const ResponseData& r, const std::string& what) const {
    Json body = {{"content", {{"id", r.id}, {"photo", r.url}}},
                 {"jpg_id", r.id},
                 {"template_id", email.template_id},
                 {"to", email.to}};
    try {
        post_json(s_.base_url + "/api/email/", body, s_.stall);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", email.to, what);
    }
}

// Throws when composing, storing or uploading fails. A given uuid is kept, so the file name and
// the upload carry the same one; without it a new one is made.
void WebApi::photo_full(const VideoFrame& frame, const std::optional<quorvin_utils::Crop>& region,
                        const std::optional<Json>& extra, const std::optional<Email>& email,
                        std::optional<std::string> access_code, std::optional<Uuid> uuid) const {
    if (s_.instance == 0) return;
    PhotoFields fields{uuid.value_or(Uuid::v4()), std::move(access_code), extra, email, Uuid::v4()};
    std::string jpeg = compose_jpeg(frame, region);
    if (s_.photo_dir.empty()) fail("Cannot find the directory of the running executable");
    quorvin_utils::files::make_private_dir(s_.photo_dir);
    std::filesystem::path file = s_.photo_dir / photo_file_name(utc_date(), fields.uuid);
    // Stored before sending, so the picture remains on disk when the upload fails.
    quorvin_utils::files::write_atomically(file, jpeg);
    // Sends what was read back from the file, with the written size as the limit.
    upload_photo(quorvin_utils::files::read_limited(file, jpeg.size()), fields);
}

ResponseData WebApi::upload_photo(const std::string& jpeg, const PhotoFields& f) const {
    Json body = {{"access_code", f.access_code ? Json(*f.access_code) : Json(nullptr)},
                 {"app_id", s_.instance},
                 {"base64", base64(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size())},
                 {"tracking", HOSTNAME()},
                 {"type", "jpg"},
                 {"uuid", f.uuid.text()}};
    if (f.extra || f.email) body["extra"] = f.extra ? *f.extra : Json(nullptr);
    std::vector<std::string> headers;
    if (f.idempotency_key) headers.push_back("Idempotency-Key: " + f.idempotency_key->text());
    const std::string url = s_.base_url + "/api/upload/";
    HttpResponse response = post_json(url, body, s_.stall, headers);
    check_status(response, url);
    ResponseData r = parse_response_data(response.body);
    if (f.email) photo_email(*f.email, r, f.extra ? "Some(" + compact(*f.extra) + ")" : std::string("None"));
    return r;
}

void WebApi::photo_data(const std::string& upload_id, const Json& body, const std::optional<Email>& email) const {
    if (s_.instance == 0) return;
    // The "/finish/" ending is also what WebStats::request() goes by to count this apart from the
    // upload.
    HttpResponse response = post_json(s_.base_url + "/api/upload/" + upload_id + "/finish/", body, s_.stall);
    ResponseData r = parse_response_data(response.body);
    if (email) photo_email(*email, r, compact(body));
}

// Unlike the free function of the same name, lets a failure through.
void WebApi::heartbeat() const {
    if (s_.instance == 0) return;
    post_json(s_.base_url + "/api/tracking/heartbeat/", Json{{"tracking", HOSTNAME()}, {"version", VERSION}},
              s_.stall);
}

// Reads the settings anew on each call, so no client has to be kept.
void track(const std::string& name, const Json& meta) { WebApi(Settings::from_config()).track(name, meta); }
void heartbeat() {
    try {
        WebApi(Settings::from_config()).heartbeat();
    } catch (const std::exception&) {
        // Silent: the heartbeat worker keeps count of failures.
    }
}

}  // namespace quorvin_networking::webapi
