// Networking worker groups.
#include "quorvin_networking/lib.hpp"

#include "quorvin_core/error.hpp"

namespace quorvin_networking {

void WebControl::add_to_supervisor(quorvin_core::Supervisor& supervisor) && {
    auto tracker = webapi::Tracker::init(settings_);
    if (!tracker) quorvin_core::fail("The web-service group can be added to a supervisor only once");
    supervisor.add("tracker", std::move(*tracker));
    supervisor.add("heartbeat", webapi::Heartbeat(period_, settings_));
}

}  // namespace quorvin_networking
