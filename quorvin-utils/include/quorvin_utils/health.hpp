// The kiosk's health, judged from its status report (the NATS "status" reply): the one rule
// behind `halvo-ctl status` and the live view's /healthz, so that both say the same.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvin_utils::health {

// A camera, detector or interaction loop silent for longer than this is unhealthy.
inline constexpr double STALE_SECONDS = 5.0;

// The parts that are not healthy, each with why ({"camera": "no picture for 12 s"}); an
// empty object when the kiosk is healthy. Parts: "camera" (waiting for the camera, no
// picture for STALE_SECONDS, or pictures that show nothing: "blank"), "detector" (no answer for STALE_SECONDS while the camera
// gives pictures: without them its silence is the camera's), "loop" (the
// interaction loop has not run for STALE_SECONDS), "nats" (remote control configured but
// not connected). Missing figures count as never.
nlohmann::json problems(const nlohmann::json& status);

}  // namespace quorvin_utils::health
