// The networking worker groups: WebControl (tracker and heartbeat) and Networking (NATS).
#pragma once

#include <chrono>
#include <optional>

#include "quorvin_core/supervisor.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking {

// Adds "tracker" and "heartbeat". Can be added once per process.
class WebControl : public quorvin_core::WorkerGroup {
public:
    WebControl() = default;
    WebControl(webapi::Settings settings, std::chrono::milliseconds heartbeat_period)
        : settings_(std::move(settings)), period_(heartbeat_period) {}
    void add_to_supervisor(quorvin_core::Supervisor& supervisor) && override;

private:
    std::optional<webapi::Settings> settings_;
    std::chrono::milliseconds period_ = std::chrono::seconds(10);
};

}  // namespace quorvin_networking
