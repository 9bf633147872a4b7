// The camera's counters for the kiosk's health report: every picture that a video source
// publishes, every reopening of a live stream, and whether the camera is waited for. One source per process, so one global;
// the source's worker writes it, the health report reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin_core/mutex.hpp"
#include "quorvin_utils/counters.hpp"

namespace quorvin_image {

// The camera's video as its source opened it last: codec, size and rate.
struct CameraInfo {
    std::string codec;  // FFmpeg's name: "h264", "hevc", "mjpeg", "rawvideo"
    uint32_t width = 0, height = 0;
    double rate = 0;  // pictures a second; 0 when the source does not say
    bool operator==(const CameraInfo&) const = default;
};

struct CameraStats {
    quorvin_utils::RateCounter pictures;
    std::atomic<uint64_t> reopenings{0};
    // Packets the decoder could not decode (each one, logged or not).
    std::atomic<uint64_t> decode_errors{0};
    // Packets dropped up to a key frame because decoding fell behind the camera.
    std::atomic<uint64_t> behind_dropped{0};
    // The size of the newest picture (0 before the first).
    std::atomic<uint32_t> width{0}, height{0};
    // True while a live camera is waited for: absent at start, or silent and being reopened.
    std::atomic<bool> waiting{false};
    // True while a camera has shown nothing (uniform pictures) for its alarm's time (blank.hpp).
    std::atomic<bool> blank{false};

    // Called by a live source after each read with whether it waits for its camera; a
    // change goes to the service manager's status line ("camera waiting for rtsp://cam/x").
    // `name`: the camera's address without credentials.
    void set_waiting(bool now_waiting, const std::string& name);

    // The size of the picture being made, before its region is asked for: a region that
    // follows the camera's size (the default placement) is measured on this very picture.
    void size(uint32_t w, uint32_t h) {
        width.store(w, std::memory_order_relaxed);
        height.store(h, std::memory_order_relaxed);
    }

    // Called by the source for every picture it publishes.
    void picture(uint32_t w, uint32_t h) {
        pictures.add();
        width.store(w, std::memory_order_relaxed);
        height.store(h, std::memory_order_relaxed);
    }

    // The opening of a live stream whose pictures count for its silence: the input names
    // each new one (opening(n)); the decoder counts the pictures of that one alone, so that
    // pictures still coming from an earlier connection never pass for the new one's.
    void opening(uint64_t number) {
        connection.store(number, std::memory_order_relaxed);
        connection_pictures.store(0, std::memory_order_relaxed);
    }
    void connection_picture(uint64_t number) {
        if (connection.load(std::memory_order_relaxed) != number) return;
        connection_newest_ns.store(quorvin_utils::SteadyClock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
        connection_pictures.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> connection{0};
    std::atomic<uint64_t> connection_pictures{0};
    std::atomic<int64_t> connection_newest_ns{0};

    void set_info(CameraInfo info) EXCLUDES(info_mutex_);
    CameraInfo info() const EXCLUDES(info_mutex_);

    // The newest picture of the current connection, if it has one.
    std::optional<quorvin_utils::SteadyClock::time_point> connection_newest() const {
        if (connection_pictures.load(std::memory_order_relaxed) == 0) return std::nullopt;
        return quorvin_utils::SteadyClock::time_point(
            quorvin_utils::SteadyClock::duration(connection_newest_ns.load(std::memory_order_relaxed)));
    }

private:
    mutable quorvin_core::Mutex info_mutex_;
    CameraInfo info_ GUARDED_BY(info_mutex_);
};

CameraStats& CAMERA_STATS();

}  // namespace quorvin_image
