// The kiosk's health report (the NATS "status" request, the live view's health figures,
// /healthz and halvo-ctl status): version and source revision, uptime, machine identifier, host name, the web
// service's counters, the process's figures, remote control, and the camera, the detector,
// the four front-end links and the interaction, from the counters their workers keep.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halvo::status {

// The whole report, for the kiosk known as `machine_id` ("" when not known).
nlohmann::json report(const std::string& machine_id);

// The camera, detector, front-end and interaction parts alone.
nlohmann::json parts();

// The process's figures: resident memory (KiB) and threads from /proc/self/status,
// descriptors from /proc/self/fd: {"resident_kib", "threads", "descriptors"}.
nlohmann::json process_figures();

}  // namespace halvo::status
