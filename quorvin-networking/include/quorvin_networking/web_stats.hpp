// The web service's counters for the kiosk's health report, kept by the tracker, the
// uploader, the outbox and the heartbeat; read by anyone. Relaxed atomics, except the last
// error's text, which is written only when something fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <prometheus/histogram.h>

#include "quorvin_core/mutex.hpp"

namespace quorvin_networking::webapi {

// Requests to the web service for the metrics: by kind (the path) and outcome. "ok": a 2xx
// answer; "refused": any other status; "unreachable": no usable answer (no connection, a
// time-out, an answer over the size limit).
inline constexpr const char* REQUEST_KINDS[] = {"tracking", "email", "upload", "finish", "heartbeat"};
inline constexpr const char* REQUEST_OUTCOMES[] = {"ok", "refused", "unreachable"};
inline constexpr size_t REQUEST_KIND_COUNT = std::size(REQUEST_KINDS);
inline constexpr size_t REQUEST_OUTCOME_COUNT = std::size(REQUEST_OUTCOMES);
enum class Outcome { Ok, Refused, Unreachable };

struct WebStats {
    std::atomic<uint64_t> photos_delivered{0};
    std::atomic<uint64_t> photos_erased{0};  // on request (a visitor's, an event's end)
    std::atomic<uint64_t> erasures_failed{0};  // photos an erasure could not remove (a read-only disk)
    std::atomic<uint64_t> photos_failed{0};   // failed tries
    std::atomic<uint64_t> photos_waiting{0};    // in the outbox
    std::atomic<uint64_t> photos_in_memory{0};  // waiting for the disk to take them
    std::atomic<uint64_t> photos_lost{0};       // dropped from memory: the disk refused them too long
    std::atomic<uint64_t> memory_bytes{0};      // records waiting in memory for the disk
    std::atomic<bool> disk_refuses{false};      // the photo folder refused the last write (full, read-only)
    // Records in memory that nothing else keeps (no spill folder, or it refused them too): a
    // stop loses them.
    std::atomic<uint64_t> memory_only_photos{0}, memory_only_events{0}, memory_only_others{0};
    std::atomic<uint64_t> events_sent{0};
    std::atomic<uint64_t> events_failed{0};  // failed tries
    std::atomic<uint64_t> events_waiting{0};
    std::atomic<uint64_t> events_dropped{0};
    std::atomic<uint64_t> heartbeats_failed{0};
    std::atomic<uint64_t> requests[REQUEST_KIND_COUNT][REQUEST_OUTCOME_COUNT] = {};
    prometheus::Histogram request_seconds{{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};

    // Counts one request to `url` (its path names the kind) that took `seconds`.
    void request(std::string_view url, Outcome outcome, double seconds);

    struct LastError {
        std::string text;
        std::chrono::system_clock::time_point when;
    };
    void error(std::string text);
    std::optional<LastError> last_error() const;

private:
    mutable quorvin_core::Mutex mutex_;
    std::optional<LastError> last_ GUARDED_BY(mutex_);
};

WebStats& WEB_STATS();

}  // namespace quorvin_networking::webapi
