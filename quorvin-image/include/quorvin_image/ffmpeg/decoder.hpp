// Decoder: H.264 packets in (channel link, nothing skipped), pictures in the stream's own
// pixel format out (buffered link). Full-range 4:2:0 is relabelled as ordinary 4:2:0.
#pragma once

#include "quorvin_core/buf.hpp"
#include "quorvin_core/chan.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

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
