// The camera's counters for the kiosk's health report: every picture that a video source
// publishes and every reopening of a live stream. One source per process, so one global;
// the source's worker writes it, the health report reads it.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorvin_utils/counters.hpp"

namespace quorvin_image {

struct CameraStats {
    quorvin_utils::RateCounter pictures;
    std::atomic<uint64_t> reopenings{0};
};

CameraStats& CAMERA_STATS();

}  // namespace quorvin_image
