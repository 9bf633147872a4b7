// Readiness, watchdog and status for the service manager, through libsystemd's sd_notify.
#include "quorvin_core/service.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quorvin_core/mutex.hpp"

namespace quorvin_core::service {

namespace {

// One mutex covers the parts, the last line sent and the ready flag. Messages also go out while it
// is held, so they leave in the same order as the changes they report.
struct StatusParts {
    Mutex mutex;
    std::vector<std::pair<std::string, std::string>> parts GUARDED_BY(mutex);
    std::string sent GUARDED_BY(mutex);
    bool ready GUARDED_BY(mutex) = false;
};

StatusParts& state() {
    static StatusParts s;
    return s;
}

// Parts keep the order in which they were first reported: camera with "loading", then detector
// with "idle", gives "camera loading; detector idle". No parts give an empty line.
std::string joined(const StatusParts& s) REQUIRES(s.mutex) {
    std::string line;
    for (const auto& [part, text] : s.parts) {
        if (!line.empty()) line += "; ";
        line += part + " " + text;
    }
    return line;
}

}  // namespace

void ready() {
    StatusParts& s = state();
    MutexLock lock(s.mutex);
    if (s.ready) return;
    s.ready = true;
    sd_notify(0, "READY=1");
}

void status(std::string_view part, std::string text) {
    StatusParts& s = state();
    MutexLock lock(s.mutex);
    bool found = false;
    for (auto& [name, value] : s.parts) {
        if (name == part) {
            value = std::move(text);
            found = true;
        }
    }
    if (!found) s.parts.emplace_back(std::string(part), std::move(text));
    std::string line = joined(s);
    if (line == s.sent) return;
    // The copy is taken before line breaks are replaced, because the next comparison is with a raw
    // join. Storing the cleaned line would make an unchanged status with a newline go out again.
    s.sent = line;
    // A newline would end the assignment early: the line is one line.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    sd_notify(0, ("STATUS=" + line).c_str());
}

std::string status_line() {
    StatusParts& s = state();
    MutexLock lock(s.mutex);
    return joined(s);
}

Watchdog Watchdog::from_environment() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return Watchdog(std::chrono::microseconds(usec));
    return Watchdog(std::nullopt);
}

Watchdog::Watchdog(std::optional<std::chrono::microseconds> interval, Ping ping)
    : interval_(interval), ping_(std::move(ping)) {
    if (!ping_) ping_ = [] { sd_notify(0, "WATCHDOG=1"); };
}

std::chrono::milliseconds Watchdog::kick_within() const {
    if (!interval_) return std::chrono::hours(1);
    // A quarter of the interval: 3 s gives 750 ms. The floor of 1 ms keeps a caller's wait from
    // becoming zero when the interval is under 4 ms.
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*interval_ / 4));
}

void Watchdog::kick(Clock::time_point now) {
    if (!interval_) return;
    // A kick just short of a quarter is skipped, so the next ping may wait for one more kick. With
    // kicks at most a quarter apart, pings stay within half the interval.
    if (last_ && now - *last_ < *interval_ / 4) return;
    last_ = now;
    ping_();
}

}  // namespace quorvin_core::service
