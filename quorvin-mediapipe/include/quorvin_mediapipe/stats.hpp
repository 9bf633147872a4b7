// The pose detector's counters for the kiosk's health report, written by the detector
// worker for every answer, read by anyone (relaxed atomics).
#pragma once

#include <prometheus/histogram.h>

#include "quorvin_utils/counters.hpp"

namespace quorvin_mediapipe {

struct DetectorStats {
    quorvin_utils::RateCounter answers;
    quorvin_utils::RateCounter bodies;         // answers that held a valid body
    quorvin_utils::DurationStats answer_time;  // from the request's first byte to the answer's last
    // The same times as a histogram for the metrics, 5 ms to 5 s.
    prometheus::Histogram answer_seconds{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}};
};

DetectorStats& DETECTOR_STATS();

}  // namespace quorvin_mediapipe
