// Erasures on request: reading them, and remembering them.
#include "quorvin_networking/erasure.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>

#include "quorvin_core/mutex.hpp"

namespace quorvin_networking::erasure {

namespace {
// Turns an erasure request into a rule and keeps the latest rules, so that photos can be checked
// against them. parse reads a payload into an Erasure that names either one photo's uuid or a
// moment, which it has rfc3339 read. remember appends a rule to a list shared by the whole
// process, and erased goes through that list until a rule covers the photo. Both take the list's
// mutex; parsing touches no shared state.
struct Remembered {
    quorvin_core::Mutex mutex;
    std::deque<outbox::Erasure> all GUARDED_BY(mutex);
};
Remembered& REMEMBERED() {
    static Remembered r;
    return r;
}
// Beyond this many rules the oldest is forgotten, which bounds both the memory and the scan in
// erased.
constexpr size_t KEPT = 1000;
}  // namespace

// Checks the first 19 characters place by place, then reads the optional fraction and the required
// zone. The moment is returned on the file clock, so that it compares directly with file times;
// characters left over give nullopt.
std::optional<std::filesystem::file_time_type> rfc3339(const std::string& text) {
    // YYYY-MM-DDThh:mm:ss, each place as the form has it.
    static constexpr const char* FORM = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < 19 || text.size() > 64) return std::nullopt;
    for (size_t i = 0; i < 19; ++i) {
        const char c = text[i], f = FORM[i];
        if (f == 'd' ? !std::isdigit(static_cast<unsigned char>(c))
                     : f == 'T' ? !(c == 'T' || c == 't' || c == ' ') : c != f)
            return std::nullopt;
    }
    int year, month, day, hour, minute, second, used = 0;
    if (
        std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 ||
        used != 19)
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The clocks count nanoseconds in 64 bits: from 1970 to 2199 is well inside them.
    if (year < 1970 || year > 2199) return std::nullopt;
    size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        size_t digits = at + 1;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        if (digits == at + 1) return std::nullopt;
        // The substring keeps its dot, so ".25" becomes "0.25" and adds a quarter of a second.
        fraction = std::stod("0" + text.substr(at, digits - at));
        at = digits;
    }
    int offset = 0;  // seconds east of UTC
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        at = text.size();
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
        offset = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        at = text.size();
    } else {
        return std::nullopt;  // a time without its zone is no moment
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The offset is taken off to reach UTC: 20:00:00+02:00 has offset 7200 and becomes 18:00:00Z.
    const std::time_t utc = timegm(&tm) - offset;
    auto sys = std::chrono::system_clock::from_time_t(utc) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
    return std::chrono::file_clock::from_sys(sys);
}

quorvin_core::Expected<outbox::Erasure> parse(const outbox::Json& payload) {
    using quorvin_core::failure;
    // The size test lets exactly one key through, so a payload with both is refused and, once
    // "uuid" is dealt with below, "before" is known to be present.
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
    e.before = before;
    return e;
}

void remember(const outbox::Erasure& erasure) {
    Remembered& r = REMEMBERED();
    quorvin_core::MutexLock lock(r.mutex);
    r.all.push_back(erasure);
    while (r.all.size() > KEPT) r.all.pop_front();
}

bool erased(const webapi::Uuid& id, std::filesystem::file_time_type made) {
    Remembered& r = REMEMBERED();
    quorvin_core::MutexLock lock(r.mutex);
    for (const outbox::Erasure& e : r.all)
        if (e.covers(id, made)) return true;
    return false;
}

}  // namespace quorvin_networking::erasure
