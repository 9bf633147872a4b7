// The web service client: tracking events, e-mails, photo uploads and heartbeats, and the
// Track records that carry this work to the tracker (tracker.hpp) and the uploader (uploader.hpp).
//
// Every request is an HTTP POST of compact JSON (keys in ascending order) to the base
// address followed by the request's path. With instance 0 nothing is built or sent. The
// free functions use the process-wide configuration (CONFIG: instance and web_api_url);
// WebApi holds the same settings explicitly, for callers and tests that bring their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_networking::webapi {

using Json = nlohmann::json;
using quorvin_utils::VideoFrame;

// The version text that heartbeats and the tracking identity carry ("kiosk3.0.1.0"): the web
// service's, fixed, whatever version of the kiosk sends it (quorvin_core::build has that).
inline constexpr const char* VERSION = "0.1.0";

// The machine's host name, computed once ("no-hostname" / "hostname-str-error" on failure).
const std::string& HOSTNAME();

// A version 4 UUID, 16 bytes; text() gives the hyphenated lower-case form.
struct Uuid {
    std::array<uint8_t, 16> bytes{};
    static Uuid v4();
    std::string text() const;
    // Reads the canonical text form (hyphenated lower case) into `out`; false otherwise.
    static bool parse(const std::string& text, Uuid& out);
    bool operator==(const Uuid&) const = default;
};

struct Email {
    std::string to;
    std::string template_id;
};

struct ResponseData {
    uint64_t id = 0;
    std::string url;
};

// Parses JSON text from outside with the bounded reader (quorvin_utils::json: size and
// depth limits), refusing an object that names a key twice and anything after the value.
Json parse_json_strict(std::string_view text);

// Decodes a ResponseData strictly: both keys required, "id" a non-negative integer,
// no duplicate keys, nothing after the object. Throws on anything else.
ResponseData parse_response_data(const std::string& body);

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The request never got an answer: the service is down, unreachable or too slow. (An
// answer that arrives, whatever its status, is not this error.)
class Unreachable : public quorvin_core::Error {
public:
    using quorvin_core::Error::Error;
};

// The service answered "try later" (5xx, 408 Request Timeout, 429 Too Many Requests): like a
// service that does not answer, every record waits, in order. Any other refusal is for good
// (quorvin_core::Error): that record waits alone.
class TryLater : public quorvin_core::Error {
public:
    using quorvin_core::Error::Error;
};
// True for the statuses that say "try later".
inline bool says_try_later(long status) { return status >= 500 || status == 408 || status == 429; }

// An answer longer than this is refused (the transfer is stopped) and the request fails.
inline constexpr size_t MAX_ANSWER_BYTES = size_t{1} << 20;
// The slowest transfer still counted as progress, in bytes a second.
inline constexpr size_t LOW_SPEED_BYTES = 1024;

// POSTs `body` as compact JSON over http or https (no other protocol, no redirection;
// certificates verified). Throws Unreachable "HTTP POST error {url}" with the transport
// error as its cause, or Error with the size limit when the answer is longer than
// MAX_ANSWER_BYTES. A transfer below LOW_SPEED_BYTES a second for `stall` is unreachable.
// `headers` are sent besides the JSON content type ("Name: value", ours only).
HttpResponse post_json(const std::string& url, const Json& body, std::chrono::seconds stall,
                       const std::vector<std::string>& headers = {});

// Base64 (RFC 4648, "=" padding, no line breaks).
std::string base64(const uint8_t* data, size_t size);

// The current UTC date as "%Y%m%d", and a photo's file name: date, "-", uuid, ".jpg".
std::string utc_date();
std::string photo_file_name(const std::string& date, const Uuid& uuid);

struct Settings {
    uint32_t instance = 0;
    std::string base_url;
    std::filesystem::path photo_dir;  // photo_dir of quorvin.toml, or "uploads" beside the executable
    // Where records the photo folder refuses are kept besides memory, so that a restart of the
    // service does not lose them: <RUNTIME_DIRECTORY>/records (systemd's RuntimeDirectory, a
    // tmpfs kept across restarts); empty: memory only.
    std::filesystem::path spill_dir;
    // Delivered photos older than this are deleted (photo_retention_days); none: kept.
    std::optional<std::chrono::hours> photo_retention;
    // A request that moves fewer than LOW_SPEED_BYTES a second for this long (a service
    // that does not answer, or answers a byte at a time) is given up as unreachable.
    std::chrono::seconds stall{30};

    // From CONFIG(), with the build's default base address when web_api_url is absent.
    static Settings from_config();
};

// What a photo upload sends besides the picture.
struct PhotoFields {
    Uuid uuid;
    std::optional<std::string> access_code;
    std::optional<Json> extra;
    std::optional<Email> email;
    // One for each confirmed photo, sent as the upload's Idempotency-Key header: a delivery
    // tried again (an answer lost, a kiosk killed before it noted the answer) carries the same
    // key and is stored once; a new photo of the same session (a retake) carries a new one and
    // replaces the first. Absent in records of earlier versions: the service then takes the
    // uuid as the key, as it always did.
    std::optional<Uuid> idempotency_key = std::nullopt;
};

class WebApi {
public:
    explicit WebApi(Settings s) : s_(std::move(s)) {}
    const Settings& settings() const { return s_; }
    // The same client with another stall limit (a service that answered too slowly is given
    // longer on the next try).
    WebApi with_stall(std::chrono::seconds stall) const {
        WebApi other = *this;
        other.s_.stall = stall;
        return other;
    }

    // Logs "Error tracking {}: {}" when the service is unreachable.
    void track(const std::string& name, const Json& meta) const;
    // The same request, with `key` as its Idempotency-Key header; throws Unreachable when no
    // answer came, TryLater or Error when the status is not 2xx.
    void send_event(const std::string& name, const Json& meta, const std::optional<Uuid>& key = std::nullopt) const;
    void email(const std::string& to, const std::string& template_id, const Json& content) const;
    void email_file(const std::string& to, const std::string& template_id, const Json& content, const std::string& path,
                    const std::string& attachment_name, const std::string& mime) const;
    // Composes the overlay over the region of the frame (the whole frame without one),
    // saves the JPEG in the photo directory, uploads it. Throws on failure.
    void photo_full(const VideoFrame& frame, const std::optional<quorvin_utils::Crop>& region,
                    const std::optional<Json>& extra, const std::optional<Email>& email,
                    std::optional<std::string> access_code, std::optional<Uuid> uuid) const;
    // Uploads a composed JPEG and, when the fields name one, sends the photo e-mail.
    // Throws Unreachable when no answer came, TryLater for a "try later" status, Error for
    // another status than 2xx or an answer that is not a ResponseData.
    ResponseData upload_photo(const std::string& jpeg, const PhotoFields& fields) const;
    void photo_data(const std::string& upload_id, const Json& body, const std::optional<Email>& email) const;
    // Throws Unreachable when no answer came (the caller decides what to log).
    void heartbeat() const;

private:
    void photo_email(const Email& email, const ResponseData& response, const std::string& what) const;
    Settings s_;
};

// The same operations on the process-wide configuration.
void track(const std::string& name, const Json& meta);
void heartbeat();

// One unit of work for the tracker.
struct Track {
    struct Event {
        std::string name;
        Json meta;
    };
    struct EmailMsg {
        std::string to, template_id;
        Json content;
    };
    struct EmailFile {
        std::string to, template_id;
        Json content;
        std::string path, attachment_name, mime;
    };
    // Photo records share their picture (any number of records cost one picture) and
    // name the region of it to keep; without a region the whole frame is the photo.
    struct PhotoFull {
        std::shared_ptr<const VideoFrame> frame;
        Json extra;
        std::optional<Email> email;
        std::optional<Uuid> uuid;
        std::optional<quorvin_utils::Crop> region = std::nullopt;
    };
    struct PhotoCode {
        std::optional<std::string> access_code;
        std::shared_ptr<const VideoFrame> frame;
        Uuid uuid;
        std::optional<quorvin_utils::Crop> region = std::nullopt;
    };
    struct PhotoData {
        std::string upload_id;
        Json body;
        std::optional<Email> email;
    };
    // Photos to erase from everything the kiosk holds (tracker.hpp: Erase).
    struct Erase;
    std::variant<Event, EmailMsg, EmailFile, PhotoFull, PhotoCode, PhotoData, std::shared_ptr<Erase>> v;
};

}  // namespace quorvin_networking::webapi
