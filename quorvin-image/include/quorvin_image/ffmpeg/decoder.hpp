// Decoder: packets in (channel link; skipped only up to a key frame when decoding falls behind), decoded with the codec of the stream's
// opening they come from (H.264, H.265, MJPEG, whatever this FFmpeg decodes; a new decoder for
// each opening), pictures in the stream's own pixel format out (buffered link). Full-range
// H.264 is relabelled as ordinary 4:2:0; other codecs keep their range.
#pragma once

#include <chrono>
#include <cstdint>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/chan.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

// How far the decoder is behind the camera: a packet read more than BEHIND before it reaches
// the decoder (a board that cannot decode the camera's rate, the packets piling up in front
// of it) starts a drop of every packet up to the next key frame read within the bound, so
// that the picture shown and analysed is never much more than BEHIND old.
class FallingBehind {
public:
    static constexpr std::chrono::seconds BEHIND{1};
    static constexpr std::chrono::seconds KEY_WAIT{5};
    // Whether to decode a packet read at `read` (none: no time known) reaching the decoder at `now`.
    bool packet(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point read, bool key);
    bool dropping() const { return dropping_; }
    uint64_t dropped() const { return dropped_; }

private:
    bool dropping_ = false;
    std::chrono::steady_clock::time_point since_{};
    uint64_t dropped_ = 0;
};

class Decoder : public quorvin_core::Worker,
                public quorvin_core::GetChanInput<Packet>,
                public quorvin_core::GetBufOutput<quorvin_utils::VideoFrame> {
public:
    quorvin_core::ChanInput<Packet>& chan_input() override { return input_; }
    quorvin_core::BufOutput<quorvin_utils::VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    quorvin_core::ChanInput<Packet> input_;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> output_;
};

}  // namespace quorvin_image::ffmpeg
