// Decoder worker: the stream's own codec, opened again for each opening of the stream.
#include "quorvin_image/ffmpeg/decoder.hpp"

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_image/blank.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"

namespace quorvin_image::ffmpeg {

void Decoder::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::decoder");
    // A decoder for each opening of the stream, from its own codec parameters (a camera may
    // come back with another codec or size); packets that name none are H.264.
    std::shared_ptr<const Connection> current;
    bool reopen_in_software = false;  // the hardware failed on the stream
    int without_picture = 0;          // packets that failed since the last picture
    quorvin_image::BlankWatch blank;
    CodecContextPtr decoder = open_h264_decoder();
    CameraStats& stats = CAMERA_STATS();
    // A run of bad packets (a damaged stream, the pictures before the first key frame of a
    // reopened one) is reported once, then at most every 10 s with its count.
    RepeatedError errors;
    for (;;) {
        Packet packet = input_.recv();
        if (packet.from != current || reopen_in_software) {
            reopen_in_software = false;
            without_picture = 0;
            try {
                decoder = packet.from ? open_decoder_for(*packet.from->video) : open_h264_decoder();
            } catch (const std::exception& e) {
                log->error("{}; the packets of this opening are dropped", quorvin_core::long_form(e));
                decoder.reset();
            }
            current = packet.from;
        }
        if (!decoder) continue;
        const uint64_t opening = current ? current->number : 0;
        // Full-range H.264 is relabelled as ordinary 4:2:0, as it always was; other codecs keep
        // their range (an MJPEG camera's pictures are full range, and are converted as such).
        const bool relabel = !current || current->video->codec_id == AV_CODEC_ID_H264;
        DecodeStatus status = decode_packet(decoder.get(), packet.p.get(), [&](AVFramePtr picture) {
            if (blank.due()) blank.picture(picture_measure(picture.get()));  // a camera that shows nothing
            if (relabel) relabel_full_range(picture.get(), false);
            without_picture = 0;
            stats.connection_picture(opening);
            output_.send(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
        });
        if (status == DecodeStatus::HardwareFailed) {
            reopen_in_software = true;
            continue;
        }
        // A hardware decoder that gives no picture for 100 packets (4 s of a 25/s camera) while
        // they fail does not decode this stream.
        if (status == DecodeStatus::Error && hardware_in_use() && ++without_picture >= 100) {
            give_up_hardware("100 packets failed to decode without a picture");
            reopen_in_software = true;
        }
        if (status != DecodeStatus::Error) continue;
        stats.decode_errors.fetch_add(1, std::memory_order_relaxed);
        uint64_t left_out = 0;
        if (!errors.report(SteadyClock::now(), left_out)) continue;
        if (left_out)
            log->error("Error while decoding packet ({} more since the last report)", left_out);
        else
            log->error("Error while decoding packet");
    }
}

}  // namespace quorvin_image::ffmpeg
