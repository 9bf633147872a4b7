// The pose detector's counters for the kiosk's health report, written by the detector
// worker for every answer, read by anyone (relaxed atomics).
#pragma once

#include "quorvin_utils/counters.hpp"

namespace quorvin_mediapipe {

struct DetectorStats {
    quorvin_utils::RateCounter answers;
    quorvin_utils::RateCounter bodies;         // answers that held a valid body
    quorvin_utils::DurationStats answer_time;  // from the request's first byte to the answer's last
};

DetectorStats& DETECTOR_STATS();

}  // namespace quorvin_mediapipe
