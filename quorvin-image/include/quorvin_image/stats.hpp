// The camera's counters for the kiosk's health report: every picture that a video source
// publishes, every reopening of a live stream, and whether the camera is waited for. One source per process, so one global;
// the source's worker writes it, the health report reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "quorvin_utils/counters.hpp"

namespace quorvin_image {

struct CameraStats {
    quorvin_utils::RateCounter pictures;
    std::atomic<uint64_t> reopenings{0};
    // Packets the decoder could not decode (each one, logged or not).
    std::atomic<uint64_t> decode_errors{0};
    // The size of the newest picture (0 before the first).
    std::atomic<uint32_t> width{0}, height{0};
    // True while a live camera is waited for: absent at start, or silent and being reopened.
    std::atomic<bool> waiting{false};

    // Called by a live source after each read with whether it waits for its camera; a
    // change goes to the service manager's status line ("camera waiting for rtsp://cam/x").
    // `name`: the camera's address without credentials.
    void set_waiting(bool now_waiting, const std::string& name);

    // Called by the source for every picture it publishes.
    void picture(uint32_t w, uint32_t h) {
        pictures.add();
        width.store(w, std::memory_order_relaxed);
        height.store(h, std::memory_order_relaxed);
    }
};

CameraStats& CAMERA_STATS();

}  // namespace quorvin_image
