// The camera's counters, and the service manager's status line while it is waited for.
#include "quorvin_image/stats.hpp"

#include "quorvin_core/service.hpp"

namespace quorvin_image {

CameraStats& CAMERA_STATS() {
    static CameraStats stats;
    return stats;
}

void CameraStats::set_waiting(bool now_waiting, const std::string& name) {
    if (waiting.exchange(now_waiting, std::memory_order_relaxed) == now_waiting) return;
    quorvin_core::service::status("camera", (now_waiting ? "waiting for " : "pictures from ") + name);
}

}  // namespace quorvin_image
