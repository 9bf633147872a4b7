// The heartbeat: the web service hears every period that the kiosk lives.
#include "quorvin_networking/heartbeat.hpp"

#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/web_stats.hpp"

namespace quorvin_networking::webapi {

// Sends a heartbeat, sleeps for the period and starts over, without end. A std::exception is
// counted and the loop goes on. The period is a pause after each try, so a slow request moves the
// next one back.
void Heartbeat::run() {
    auto log = quorvin_core::log::get("quorvin_networking::webapi");
    WebApi api(settings_.value_or(Settings::from_config()));
    uint64_t failures = 0;
    for (;;) {
        try {
            api.heartbeat();
            if (failures) log->info("Heartbeat delivered again after {} failed", failures);
            failures = 0;
        } catch (const std::exception& e) {
            // Only the first failure in a row is logged; the count goes into the recovery line.
            if (failures++ == 0)
                log->warn("Heartbeat failed: {}; reporting again when it recovers", quorvin_core::long_form(e));
            WEB_STATS().heartbeats_failed.fetch_add(1, std::memory_order_relaxed);
        }
        std::this_thread::sleep_for(period_);
    }
}

}  // namespace quorvin_networking::webapi
