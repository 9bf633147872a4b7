// Decoder: packets in (channel link, nothing skipped), decoded with the codec of the stream's
// opening they come from (H.264, H.265, MJPEG, whatever this FFmpeg decodes; a new decoder for
// each opening), pictures in the stream's own pixel format out (buffered link). Full-range
// H.264 is relabelled as ordinary 4:2:0; other codecs keep their range.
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
