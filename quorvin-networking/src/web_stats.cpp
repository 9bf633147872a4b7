// The web service's counters: requests by kind and outcome, the last error.
#include "quorvin_networking/web_stats.hpp"

namespace quorvin_networking::webapi {

// Collects what the web service requests came to: lock-free counters by kind and outcome, a
// duration for each request, and the latest error with its time under a mutex. All users share the
// one WEB_STATS() instance.
void WebStats::error(std::string text) {
    quorvin_core::MutexLock lock(mutex_);
    last_ = LastError{std::move(text), std::chrono::system_clock::now()};
}

// Returns a copy made under the lock; empty until the first error.
std::optional<WebStats::LastError> WebStats::last_error() const {
    quorvin_core::MutexLock lock(mutex_);
    return last_;
}

void WebStats::request(std::string_view url, Outcome outcome, double seconds) {
    size_t kind = 0;  // tracking
    // The heartbeat is told by its full path; an address matching none of the tests stays kind 0.
    // An upload address ending in "/finish/" (8 characters) is kind 3, otherwise 2.
    if (url.find("/api/tracking/heartbeat/") != std::string_view::npos)
        kind = 4;
    else if (url.find("/api/upload/") != std::string_view::npos)
        kind = url.size() >= 8 && url.substr(url.size() - 8) == "/finish/" ? 3 : 2;
    else if (url.find("/api/email/") != std::string_view::npos)
        kind = 1;
    requests[kind][static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    request_seconds.Observe(seconds);
}

WebStats& WEB_STATS() {
    static WebStats stats;
    return stats;
}

}  // namespace quorvin_networking::webapi
