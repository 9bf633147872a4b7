// Erasures on request: reading them, and remembering them.
#include "quorvin_networking/erasure.hpp"

#include <deque>

#include "quorvin_core/mutex.hpp"
#include "quorvin_utils/rfc3339.hpp"

namespace quorvin_networking::erasure {

namespace {
struct Asked {
    outbox::Erasure erasure;
    std::chrono::steady_clock::time_point at;
};
struct Remembered {
    quorvin_core::Mutex mutex;
    std::deque<Asked> all GUARDED_BY(mutex);
};
Remembered& REMEMBERED() {
    static Remembered r;
    return r;
}
// Beyond this many rules the oldest is forgotten, which bounds both the memory and the scan in
// erased.
constexpr size_t KEPT = 1000;
}  // namespace

std::optional<std::filesystem::file_time_type> rfc3339(const std::string& text) { return quorvin_utils::rfc3339(text); }

quorvin_core::Expected<outbox::Erasure> parse(const outbox::Json& payload, std::filesystem::file_time_type now) {
    using quorvin_core::failure;
    if (!payload.is_object() || payload.size() != 1 || !(payload.contains("uuid") || payload.contains("before")))
        return failure("the payload is {\"uuid\": \"<photo uuid>\"} or {\"before\": \"<RFC 3339 time>\"}");
    outbox::Erasure e;
    if (payload.contains("uuid")) {
        webapi::Uuid id;
        if (!payload["uuid"].is_string() || !webapi::Uuid::parse(payload["uuid"].get<std::string>(), id))
            return failure("\"uuid\" is not a photo's uuid (36 characters, hyphenated, lower case)");
        e.uuid = id;
        return e;
    }
    std::optional<std::filesystem::file_time_type> before;
    if (payload["before"].is_string()) before = rfc3339(payload["before"].get<std::string>());
    if (!before) return failure("\"before\" is not an RFC 3339 time from 1970 to 2199 (2026-12-18T18:00:00Z)");
    if (*before > now + CLOCK_TOLERANCE)
        return failure("\"before\" " + payload["before"].get<std::string>() + " is later than the kiosk's clock (" +
                       quorvin_utils::rfc3339_text(now) +
                       "): nothing was erased; a time in the future would erase photos not taken yet");
    e.before = before;
    return e;
}

void remember(const outbox::Erasure& erasure, std::chrono::steady_clock::time_point asked) {
    Remembered& r = REMEMBERED();
    quorvin_core::MutexLock lock(r.mutex);
    r.all.push_back({erasure, asked});
    while (r.all.size() > KEPT) r.all.pop_front();
}

bool erased(const webapi::Uuid& id, const Made& made) {
    Remembered& r = REMEMBERED();
    quorvin_core::MutexLock lock(r.mutex);
    for (const Asked& a : r.all) {
        if (a.erasure.uuid ? *a.erasure.uuid == id : made.steady <= a.at && a.erasure.covers(id, made.wall))
            return true;
    }
    return false;
}

}  // namespace quorvin_networking::erasure
