// FfmpegInput: opens a network stream (rtsp://, udp://) and sends every packet of its
// video stream on a channel link to the decoder (audio and data packets are dropped). End
// of stream and read errors are not fatal: reading goes on after a short pause. A live
// stream that delivers no picture for SILENCE is reopened in place (see watch.hpp).
#pragma once

#include <string>

#include "quorvin_core/chan.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

class FfmpegInput : public quorvin_core::Worker {
public:
    explicit FfmpegInput(std::string url) : url_(std::move(url)) {}
    quorvin_core::ChanOutput<Packet>& chan_output() { return output_; }
    [[noreturn]] void run() override;

private:
    std::string url_;
    quorvin_core::ChanOutput<Packet> output_;
};

}  // namespace quorvin_image::ffmpeg
