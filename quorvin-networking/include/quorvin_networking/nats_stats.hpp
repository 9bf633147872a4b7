// Remote control's counters for the health report and the metrics, kept by the NATS worker
// with relaxed atomic operations and read by anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorvin_networking::quorvin_nats {

// Remote control's figures for the metrics: whether the kiosk is connected to its server,
// and the requests by command: a command it does not know counts as "unknown", a body that
// is not a request (not JSON, no command) as "malformed". Neither is answered.
inline constexpr const char* NATS_COMMANDS[] = {"config", "set_config", "info", "restart", "resolution", "debug",
                                                "image",  "status",     "app",  "erase",   "unknown", "malformed"};
struct NatsStats {
    std::atomic<bool> configured{false};  // a [nats] section: the worker runs
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> dropped{0};  // messages dropped in bursts beyond the pending limits
    std::atomic<uint64_t> requests[std::size(NATS_COMMANDS)] = {};
    // Counts a request of this command ("unknown" for one not in NATS_COMMANDS).
    void request(std::string_view command);
    void malformed();
};
NatsStats& NATS_STATS();

}  // namespace quorvin_networking::quorvin_nats
