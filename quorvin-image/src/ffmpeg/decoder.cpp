// H.264 decoder worker.
#include "quorvin_image/ffmpeg/decoder.hpp"

#include "quorvin_core/log.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"

namespace quorvin_image::ffmpeg {

void Decoder::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::decoder");
    CodecContextPtr decoder = open_h264_decoder();
    // A run of bad packets (a damaged stream, the pictures before the first key frame of a
    // reopened one) is reported once, then at most every 10 s with its count.
    RepeatedError errors;
    for (;;) {
        Packet packet = input_.recv();
        DecodeStatus status = decode_packet(decoder.get(), packet.p.get(), [&](AVFramePtr picture) {
            relabel_full_range(picture.get(), false);
            output_.send(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
        });
        if (status != DecodeStatus::Error) continue;
        CAMERA_STATS().decode_errors.fetch_add(1, std::memory_order_relaxed);
        uint64_t left_out = 0;
        if (!errors.report(SteadyClock::now(), left_out)) continue;
        if (left_out)
            log->error("Error while decoding packet ({} more since the last report)", left_out);
        else
            log->error("Error while decoding packet");
    }
}

}  // namespace quorvin_image::ffmpeg
