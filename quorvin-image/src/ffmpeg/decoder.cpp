// H.264 decoder worker.
#include "quorvin_image/ffmpeg/decoder.hpp"

#include "quorvin_core/log.hpp"

namespace quorvin_image::ffmpeg {

void Decoder::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::decoder");
    CodecContextPtr decoder = open_h264_decoder();
    for (;;) {
        Packet packet = input_.recv();
        DecodeStatus status = decode_packet(decoder.get(), packet.p.get(), [&](AVFramePtr picture) {
            relabel_full_range(picture.get(), false);
            output_.send(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
        });
        if (status == DecodeStatus::Error) log->error("Error while decoding packet");
    }
}

}  // namespace quorvin_image::ffmpeg
