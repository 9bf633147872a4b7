// The one way tests put the process-wide state back: the run-time settings' registry (with
// its save file, checks and listeners), the published video crop, the pose-reset flag and
// the draw-debug switch. CONFIG and HOSTNAME are read-only; the Track channel registry is
// filled once per process by the web-service group.
#pragma once

#include "halvo/crop.hpp"
#include "quorvin_config/dyn_config.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "quorvin_networking/webserver.hpp"

namespace halvo::testing {

inline void reset_globals() {
    quorvin_config::dyn_config::DYN_CONFIG().clear();
    halvo::crop::forget();
    quorvin_mediapipe::pose_new::RESET_POSE() = false;
    quorvin_networking::webserver::set_draw_debug(false, false);
}

}  // namespace halvo::testing
