// The four front-end links' counters, and readiness once all four listen.
#include "quorvin_unity/stats.hpp"

#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"

namespace quorvin_unity {

Links& LINKS() {
    static Links links;
    return links;
}

void Links::listening() {
    if (listening_.fetch_add(1, std::memory_order_acq_rel) + 1 != 4) return;
    quorvin_core::log::get("quorvin_unity")->info("The four front-end ports listen");
    quorvin_core::service::ready();
}

}  // namespace quorvin_unity
