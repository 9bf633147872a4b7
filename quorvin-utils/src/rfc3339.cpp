// RFC 3339 times, read strictly and written in UTC.
#include "quorvin_utils/rfc3339.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvin_utils {

// Turns RFC 3339 text into a file-clock moment and back, going through UTC seconds of the system
// clock both ways. Reading checks the shape, then the ranges, the optional fraction and the
// required zone, and gives nothing at the first check that fails. Writing gives whole seconds in
// UTC, so a fraction or an offset that was read does not survive the round trip.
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
    // The shape check has to come first, since sscanf alone would take spaces or signs in the
    // digit places. %n does not count towards the six conversions.
    int year, month, day, hour, minute, second, used = 0;
    if (
        std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 ||
        used != 19)
        return std::nullopt;
    // Second 60 is let through for leap seconds, and timegm carries it over: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The clocks count nanoseconds in 64 bits: from 1970 to 2199 is well inside them.
    if (year < 1970 || year > 2199) return std::nullopt;
    size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        size_t digits = at + 1;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        if (digits == at + 1) return std::nullopt;
        fraction = std::stod("0" + text.substr(at, digits - at));
        at = digits;
    }
    int offset = 0;  // seconds east of UTC
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        at = text.size();
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
        // "+02:00" gives 7200, which is subtracted below, so 18:00:00+02:00 becomes 16:00:00 UTC.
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
    // timegm reads the fields as UTC whatever the process's time zone, where mktime would apply
    // the local one.
    const std::time_t utc = timegm(&tm) - offset;
    auto sys = std::chrono::system_clock::from_time_t(utc) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
    return std::chrono::file_clock::from_sys(sys);
}

std::string rfc3339_text(std::filesystem::file_time_type moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(moment)));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace quorvin_utils
