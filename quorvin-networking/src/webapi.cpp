// Web service client, Track records, tracker and heartbeat workers.
#include "quorvin_networking/webapi.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "quorvin_config/config.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

extern const unsigned char OVERLAY_PNG[];
extern const std::size_t OVERLAY_PNG_size;

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_core::failf;

namespace {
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
struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

// The answer's body, collected up to MAX_ANSWER_BYTES.
struct Answer {
    std::string body;
    bool too_long = false;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
    auto* answer = static_cast<Answer*>(out);
    if (answer->body.size() + size * n > MAX_ANSWER_BYTES) {
        answer->too_long = true;
        return 0;  // stops the transfer
    }
    answer->body.append(data, size * n);
    return size * n;
}

std::string utc_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

struct Overlay {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The built-in overlay, decoded on first use.
const Overlay& overlay() {
    static const Overlay decoded = [] {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, OVERLAY_PNG, OVERLAY_PNG_size)) {
            fail(std::string("Cannot decode the overlay image: ") + image.message);
        }
        image.format = PNG_FORMAT_RGBA;
        Overlay o;
        o.width = image.width;
        o.height = image.height;
        o.rgba.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, o.rgba.data(), 0, nullptr)) {
            fail(std::string("Cannot decode the overlay image: ") + image.message);
        }
        return o;
    }();
    return decoded;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) quorvin_core::fail_errno("Cannot create photo file " + path.string(), errno);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) quorvin_core::fail_errno("Cannot write photo file " + path.string(), errno);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) quorvin_core::fail_errno("Cannot read " + path.string(), errno);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    if (f.bad()) quorvin_core::fail_errno("Cannot read " + path.string(), errno);
    return bytes;
}
}  // namespace

const std::string& HOSTNAME() {
    static const std::string name = [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return std::string("no-hostname");
        std::string s(buf);
        if (!quorvin_utils::is_valid_utf8(s)) return std::string("hostname-str-error");
        return s;
    }();
    return name;
}

Uuid Uuid::v4() {
    Uuid u;
    uuid_generate_random(u.bytes.data());
    return u;
}

std::string Uuid::text() const {
    char buf[37];
    uuid_unparse_lower(bytes.data(), buf);
    return buf;
}

Json parse_json_strict(std::string_view text) { return quorvin_utils::json::parse(text, {.unique_keys = true}); }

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
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) {
        fail("Cannot decode the response: `id` is not a non-negative integer: " + cut_for_log(compact(id)));
    }
    if (!j["url"].is_string()) fail("Cannot decode the response: `url` is not a string");
    return ResponseData{id.get<uint64_t>(), j["url"].get<std::string>()};
}

HttpResponse post_json(const std::string& url, const Json& body, std::chrono::seconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) fail("Cannot create an HTTP client");
    std::string text = compact(body);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip
    Answer answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        try {
            if (answer.too_long) failf("the answer is longer than the limit of {} bytes", MAX_ANSWER_BYTES);
            fail(error[0] ? error : curl_easy_strerror(rc));
        } catch (...) {
            fail("HTTP POST error " + url);
        }
    }
    HttpResponse response;
    response.body = std::move(answer.body);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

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
    try {
        s.photo_dir = quorvin_config::config_utils::current_exe().parent_path() / "uploads";
    } catch (const std::exception&) {
        // Left empty: photo_full reports that the executable's path is unknown.
    }
    return s;
}

std::string compose_jpeg(const VideoFrame& frame, const std::optional<quorvin_utils::Crop>& region) {
    std::span<const uint8_t> data = frame.has_data() ? frame.data() : std::span<const uint8_t>();
    const size_t stride = frame.has_data() ? frame.stride() : 0;
    quorvin_utils::Crop c = region ? frame.fit(*region) : quorvin_utils::Crop{0, 0, frame.width(), frame.height()};
    const uint32_t w = static_cast<uint32_t>(c.width), h = static_cast<uint32_t>(c.height);
    if (w == 0 || h == 0 || stride < (c.left + w) * size_t{4} || data.size() < (c.top + h - 1) * stride + (c.left + w) * 4) {
        fail("The photo holds " + std::to_string(data.size()) + " bytes, fewer than " + std::to_string(w) + " x " +
             std::to_string(h) + " RGBA pixels");
    }
    std::vector<uint8_t> image(size_t{w} * h * 4);
    for (size_t y = 0; y < h; ++y) {
        std::memcpy(&image[y * w * 4], &data[(c.top + y) * stride + c.left * 4], size_t{w} * 4);
    }
    const Overlay& o = overlay();
    uint32_t ow = std::min(o.width, w), oh = std::min(o.height, h);
    for (uint32_t y = 0; y < oh; ++y) {
        const uint8_t* src = &o.rgba[size_t{y} * o.width * 4];
        uint8_t* dst = &image[size_t{y} * w * 4];
        for (uint32_t x = 0; x < ow; ++x, src += 4, dst += 4) {
            uint32_t a = src[3];
            if (a == 0) continue;
            if (a == 255) {
                std::memcpy(dst, src, 4);
                continue;
            }
            for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
            dst[3] = static_cast<uint8_t>(a + (dst[3] * (255 - a) + 127) / 255);
        }
    }
    std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
    if (!tj) fail("Cannot start the JPEG encoder");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj.get(), image.data(), static_cast<int>(w), static_cast<int>(w * 4), static_cast<int>(h), TJPF_RGBA,
                    &jpeg, &size, TJSAMP_420, 75, 0) != 0) {
        std::string why = tjGetErrorStr2(tj.get());
        tjFree(jpeg);
        fail("Cannot encode the photo: " + why);
    }
    std::string out(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    return out;
}

void WebApi::track(const std::string& name, const Json& meta) const {
    if (s_.instance == 0) return;
    Json body = {{"event", name}, {"game_instance", s_.instance}, {"meta", meta},
                 {"tracking", HOSTNAME() + "." + VERSION}};
    try {
        post_json(s_.base_url + "/api/games/tracking/", body, s_.json_timeout);
    } catch (const std::exception&) {
        logger()->error("Error tracking {}: {}", cut_for_log(name), cut_for_log(compact(meta)));
    }
}

void WebApi::email(const std::string& to, const std::string& template_id, const Json& content) const {
    if (s_.instance == 0) return;
    Json body = {{"alt", true}, {"content", content}, {"template_id", template_id}, {"to", to}};
    try {
        post_json(s_.base_url + "/api/email/", body, s_.json_timeout);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", to, compact(content));
    }
}

void WebApi::email_file(const std::string& to, const std::string& template_id, const Json& content,
                        const std::string& path, const std::string& attachment_name, const std::string& mime) const {
    if (s_.instance == 0) return;
    std::string bytes;
    try {
        bytes = read_file(path);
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
        post_json(s_.base_url + "/api/email/", body, s_.upload_timeout);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", to, compact(content));
        return;
    }
    logger()->info("E-mail sent to {} with attachment {}", to, attachment_name);
}

void WebApi::photo_email(const Email& email, const ResponseData& r, const std::string& what) const {
    Json body = {{"content", {{"id", r.id}, {"photo", r.url}}},
                 {"jpg_id", r.id},
                 {"template_id", email.template_id},
                 {"to", email.to}};
    try {
        post_json(s_.base_url + "/api/email/", body, s_.json_timeout);
    } catch (const std::exception&) {
        logger()->error("Error email {}: {}", email.to, what);
    }
}

void WebApi::photo_full(const VideoFrame& frame, const std::optional<quorvin_utils::Crop>& region,
                        const std::optional<Json>& extra, const std::optional<Email>& email,
                        std::optional<std::string> access_code, std::optional<Uuid> uuid) const {
    if (s_.instance == 0) return;
    Uuid id = uuid.value_or(Uuid::v4());
    std::string jpeg = compose_jpeg(frame, region);
    if (s_.photo_dir.empty()) fail("Cannot find the directory of the running executable");
    std::filesystem::create_directories(s_.photo_dir);
    std::filesystem::path file = s_.photo_dir / (utc_date() + "-" + id.text() + ".jpg");
    write_file(file, jpeg);
    std::string saved = read_file(file);
    Json body = {{"access_code", access_code ? Json(*access_code) : Json(nullptr)},
                 {"app_id", s_.instance},
                 {"base64", base64(reinterpret_cast<const uint8_t*>(saved.data()), saved.size())},
                 {"tracking", HOSTNAME()},
                 {"type", "jpg"},
                 {"uuid", id.text()}};
    if (extra || email) body["extra"] = extra ? *extra : Json(nullptr);
    HttpResponse response = post_json(s_.base_url + "/api/upload/", body, s_.upload_timeout);
    ResponseData r = parse_response_data(response.body);
    if (email) photo_email(*email, r, extra ? "Some(" + compact(*extra) + ")" : std::string("None"));
}

void WebApi::photo_data(const std::string& upload_id, const Json& body, const std::optional<Email>& email) const {
    if (s_.instance == 0) return;
    HttpResponse response = post_json(s_.base_url + "/api/upload/" + upload_id + "/finish/", body, s_.json_timeout);
    ResponseData r = parse_response_data(response.body);
    if (email) photo_email(*email, r, compact(body));
}

void WebApi::heartbeat() const {
    if (s_.instance == 0) return;
    try {
        post_json(s_.base_url + "/api/tracking/heartbeat/", Json{{"tracking", HOSTNAME()}, {"version", VERSION}},
                  s_.json_timeout);
    } catch (const std::exception&) {
        // The heartbeat is silent on failure: the next one will tell.
    }
}

void track(const std::string& name, const Json& meta) { WebApi(Settings::from_config()).track(name, meta); }
void heartbeat() { WebApi(Settings::from_config()).heartbeat(); }

void perform(const WebApi& api, Track record) {
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Track::Event>) {
                api.track(r.name, r.meta);
            } else if constexpr (std::is_same_v<R, Track::EmailMsg>) {
                api.email(r.to, r.template_id, r.content);
            } else if constexpr (std::is_same_v<R, Track::EmailFile>) {
                api.email_file(r.to, r.template_id, r.content, r.path, r.attachment_name, r.mime);
            } else if constexpr (std::is_same_v<R, Track::PhotoFull>) {
                try {
                    if (!r.frame) fail("The photo record holds no picture");
                    api.photo_full(*r.frame, r.region, r.extra, r.email, std::nullopt, r.uuid);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo: {}", quorvin_core::long_form(e));
                }
            } else if constexpr (std::is_same_v<R, Track::PhotoCode>) {
                try {
                    if (!r.frame) fail("The photo record holds no picture");
                    api.photo_full(*r.frame, r.region, std::nullopt, std::nullopt, r.access_code, r.uuid);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo {} - {}: {}", r.access_code.value_or(""), r.uuid.text(),
                                    quorvin_core::long_form(e));
                }
            } else {
                try {
                    api.photo_data(r.upload_id, r.body, r.email);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo {} form data: {}", r.upload_id, quorvin_core::long_form(e));
                }
            }
        },
        record.v);
}

namespace {
struct TrackRegistry {
    std::mutex mutex;
    std::optional<quorvin_core::Sender<Track>> sender;
};
TrackRegistry& TRACK() {
    static TrackRegistry r;
    return r;
}
}  // namespace

std::optional<Tracker> Tracker::init(std::optional<Settings> settings) {
    std::lock_guard lock(TRACK().mutex);
    if (TRACK().sender) return std::nullopt;
    auto [tx, rx] = quorvin_core::make_channel<Track>();
    TRACK().sender = std::move(tx);
    return Tracker(std::move(rx), std::move(settings));
}

quorvin_core::Sender<Track> get_track_channel() {
    std::lock_guard lock(TRACK().mutex);
    if (!TRACK().sender) fail("The Track channel does not exist yet: the tracker was never created");
    return *TRACK().sender;
}

void Tracker::run() {
    WebApi api(settings_.value_or(Settings::from_config()));
    for (;;) {
        std::optional<Track> record = records_.recv();
        if (!record) fail("The Track channel was closed");
        perform(api, std::move(*record));
    }
}

void Heartbeat::run() {
    WebApi api(settings_.value_or(Settings::from_config()));
    for (;;) {
        api.heartbeat();
        std::this_thread::sleep_for(period_);
    }
}

}  // namespace quorvin_networking::webapi
