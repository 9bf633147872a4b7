// The web service's counters for the kiosk's health report, kept by the tracker, the
// uploader, the outbox and the heartbeat; read by anyone. Relaxed atomics, except the last
// error's text, which is written only when something fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvin_networking::webapi {

struct WebStats {
    std::atomic<uint64_t> photos_delivered{0};
    std::atomic<uint64_t> photos_failed{0};   // failed tries
    std::atomic<uint64_t> photos_waiting{0};  // in the outbox or in memory
    std::atomic<uint64_t> events_sent{0};
    std::atomic<uint64_t> events_failed{0};  // failed tries
    std::atomic<uint64_t> events_waiting{0};
    std::atomic<uint64_t> events_dropped{0};
    std::atomic<uint64_t> heartbeats_failed{0};

    struct LastError {
        std::string text;
        std::chrono::system_clock::time_point when;
    };
    void error(std::string text);
    std::optional<LastError> last_error() const;

private:
    mutable std::mutex mutex_;
    std::optional<LastError> last_;
};

WebStats& WEB_STATS();

}  // namespace quorvin_networking::webapi
