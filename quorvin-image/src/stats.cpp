// The camera's counters, and the service manager's status line while it is waited for.
#include "quorvin_image/stats.hpp"

#include <fmt/format.h>

#include "quorvin_core/service.hpp"

namespace quorvin_image {

CameraStats& CAMERA_STATS() {
    static CameraStats stats;
    return stats;
}

void CameraStats::set_info(CameraInfo info) {
    quorvin_core::MutexLock lock(info_mutex_);
    info_ = std::move(info);
}

CameraInfo CameraStats::info() const {
    quorvin_core::MutexLock lock(info_mutex_);
    return info_;
}

void CameraStats::set_waiting(bool now_waiting, const std::string& name) {
    if (waiting.exchange(now_waiting, std::memory_order_relaxed) == now_waiting) return;
    if (now_waiting) {
        quorvin_core::service::status("camera", "waiting for " + name);
        return;
    }
    CameraInfo now = info();
    quorvin_core::service::status(
        "camera", "pictures from " + name +
                      (now.codec.empty() ? std::string() : fmt::format(" ({} {}x{})", now.codec, now.width, now.height)));
}

}  // namespace quorvin_image
