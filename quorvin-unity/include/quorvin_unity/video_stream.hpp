// RgbaNetSender: streams the video crop to the front-end on 127.0.0.1:8002 as raw RGBA.
//
// For every new frame: a 24-byte little-endian header (frame number, payload size, row
// size, width, top, left) and the rows, written straight from the frame's memory. The crop
// is asked anew for every frame and fitted to the frame; the width is rounded down to a
// multiple of 16. The frame number counts complete frames across client connections.
#pragma once

#include <array>
#include <cstdint>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_unity/tcp.hpp"
#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_unity::video_stream {

using quorvin_utils::VideoFrame;
using CropProvider = quorvin_utils::Crop (*)();

constexpr uint16_t VIDEO_PORT = 8002;

class RgbaNetSender : public quorvin_core::Worker, public quorvin_core::GetBufInput<VideoFrame> {
public:
    explicit RgbaNetSender(CropProvider crop, uint16_t port = VIDEO_PORT) : crop_(crop), port_(port) {}
    quorvin_core::BufInput<VideoFrame>& buf_input() override { return input_; }
    [[noreturn]] void run() override;

private:
    CropProvider crop_;
    uint16_t port_;
    quorvin_core::BufInput<VideoFrame> input_;
    uint32_t frame_number_ = 0;
};

}  // namespace quorvin_unity::video_stream
