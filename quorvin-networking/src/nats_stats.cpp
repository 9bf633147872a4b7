// Remote control's counters.
#include "quorvin_networking/nats_stats.hpp"

namespace quorvin_networking::quorvin_nats {

// Counts remote requests per command in relaxed atomic slots of one process-wide object. A command
// not found in the table lands in the second-to-last slot, a malformed message in the last.
NatsStats& NATS_STATS() {
    static NatsStats stats;
    return stats;
}

namespace {
constexpr size_t UNKNOWN = std::size(NATS_COMMANDS) - 2, MALFORMED = std::size(NATS_COMMANDS) - 1;
}  // namespace

void NatsStats::request(std::string_view command) {
    size_t i = 0;
    while (i < UNKNOWN && command != NATS_COMMANDS[i]) ++i;
    requests[i].fetch_add(1, std::memory_order_relaxed);
}

void NatsStats::malformed() { requests[MALFORMED].fetch_add(1, std::memory_order_relaxed); }

}  // namespace quorvin_networking::quorvin_nats
