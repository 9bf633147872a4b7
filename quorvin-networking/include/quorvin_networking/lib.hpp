// The networking worker groups: WebControl (tracker, uploader and heartbeat) and Networking (NATS).
#pragma once

#include <chrono>
#include <optional>

#include "quorvin_core/supervisor.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/heartbeat.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_networking/uploader.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking {

// Adds "tracker", "uploader" and "heartbeat" (tracker.hpp, uploader.hpp, heartbeat.hpp). Can
// be added once per process.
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

// Adds "nats" when quorvin.toml has a [nats] section; otherwise nothing.
class Networking : public quorvin_core::WorkerGroup {
public:
    // Connects a new input to `frames` (only with remote control configured); "status"
    // requests are answered with `report`.
    static Networking new_with_app(quorvin_core::BufOutput<quorvin_utils::VideoFrame>& frames,
                                   std::optional<quorvin_core::Sender<quorvin_nats::Json>> app,
                                   quorvin_nats::StatusReport report = nullptr);
    explicit Networking(std::optional<quorvin_nats::Nats> nats) : nats_(std::move(nats)) {}
    bool has_nats() const { return nats_.has_value(); }
    void add_to_supervisor(quorvin_core::Supervisor& supervisor) && override;

private:
    std::optional<quorvin_nats::Nats> nats_;
};

}  // namespace quorvin_networking
