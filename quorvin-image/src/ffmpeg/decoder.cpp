// Decoder worker: the stream's own codec, opened again for each opening of the stream.
#include "quorvin_image/ffmpeg/decoder.hpp"

#include <fmt/format.h>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_image/blank.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"

namespace quorvin_image::ffmpeg {

namespace {

// A stream that sends nothing for this long has paused or stopped: a decoder that holds
// pictures back gives them out.
constexpr std::chrono::milliseconds PAUSED{500};
// The rates of the warning are measured over this long.
constexpr std::chrono::seconds RATE_WINDOW{10};

}  // namespace

bool FallingBehind::packet(SteadyClock::time_point now, SteadyClock::time_point read, bool key) {
    if (!dropping_ && read != SteadyClock::time_point{} && now - read > BEHIND) {
        dropping_ = true;
        since_ = now;
    }
    if (!dropping_) return true;
    // The first key frame read within the bound: decoding starts again from there (an older
    // one would leave the picture as far behind as before). A stream that marks no key
    // frames goes on where it is after KEY_WAIT.
    if ((key && now - read <= BEHIND) || now - since_ > KEY_WAIT) {
        dropping_ = false;
        return true;
    }
    ++dropped_;
    return false;
}

void Decoder::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::decoder");
    // A decoder for each opening of the stream, from its own codec parameters (a camera may
    // come back with another codec or size); packets that name none are H.264.
    std::shared_ptr<const Connection> current;
    bool reopen_in_software = false;  // the hardware failed on the stream
    bool want_key = false;            // the decoder was drained or flushed: it starts at a key frame
    bool held = false;                // packets went in since the decoder last gave all it held
    SteadyClock::time_point want_key_since{};
    HardwareStall stall;
    FallingBehind behind;
    quorvin_image::BlankWatch blank;
    CodecContextPtr decoder = open_h264_decoder();
    CameraStats& stats = CAMERA_STATS();
    // A run of bad packets (a damaged stream, the pictures before the first key frame of a
    // reopened one) is reported once, then at most every 10 s with its count.
    RepeatedError errors;
    // The camera's rate and the rate kept, for the one warning when decoding falls behind.
    SteadyClock::time_point window_start = SteadyClock::now();
    uint64_t window_packets = 0, window_pictures = 0, window_dropped = 0;
    bool warned_behind = false;
    uint64_t opening = 0;
    bool relabel = true;
    int pictures = 0;
    auto on_picture = [&](AVFramePtr picture) {
        if (blank.due()) blank.picture(picture_measure(picture.get()));  // a camera that shows nothing
        // Full-range H.264 is relabelled as ordinary 4:2:0, as it always was; other codecs
        // keep their range (an MJPEG camera's pictures are full range, and are converted as such).
        if (relabel) relabel_full_range(picture.get(), false);
        ++pictures;
        ++window_pictures;
        stats.connection_picture(opening);
        output_.send(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
    };
    for (;;) {
        // A decoder with frame threads holds its last pictures until more packets come: when
        // the stream pauses, they are given out rather than kept back.
        std::optional<Packet> next;
        if (held && decoder && holds_pictures_back(decoder.get())) {
            next = input_.recv_for(PAUSED);
            if (!next) {
                opening = current ? current->number : 0;
                drain_decoder(decoder.get(), on_picture);
                held = false;
                want_key = true;
                want_key_since = SteadyClock::now();
                continue;
            }
        } else {
            next = input_.recv();
        }
        Packet& packet = *next;
        const auto now = SteadyClock::now();
        if (packet.from != current || reopen_in_software) {
            reopen_in_software = false;
            try {
                decoder = packet.from ? open_decoder_for(*packet.from->video) : open_h264_decoder();
            } catch (const std::exception& e) {
                log->error("{}; the packets of this opening are dropped", quorvin_core::long_form(e));
                decoder.reset();
            }
            current = packet.from;
            want_key = false;
            held = false;
        }
        if (!decoder) continue;
        opening = current ? current->number : 0;
        relabel = !current || current->video->codec_id == AV_CODEC_ID_H264;
        ++window_packets;
        if (now - window_start >= RATE_WINDOW) {
            const double seconds = std::chrono::duration<double>(now - window_start).count();
            if (window_dropped && !warned_behind) {
                log->warn("Decoding cannot keep up with the camera ({:.1f} pictures a second): {:.1f} a second are kept, "
                          "and packets are dropped up to the next key frame whenever the picture would be more than "
                          "{} s behind the camera",
                          window_packets / seconds, window_pictures / seconds, FallingBehind::BEHIND.count());
                warned_behind = true;
            }
            window_start = now;
            window_packets = window_pictures = window_dropped = 0;
        }
        // Far behind the camera: packets are dropped up to the next key frame, and what the
        // decoder still holds of the ones before is old.
        const bool key = packet.p->flags & AV_PKT_FLAG_KEY;
        if (!behind.packet(now, packet.read, key)) {
            ++window_dropped;
            stats.behind_dropped.fetch_add(1, std::memory_order_relaxed);
            if (!want_key) want_key_since = now;
            want_key = true;
            continue;
        }
        if (want_key) {
            // The pictures before the first key frame cannot be decoded (a stream that marks
            // none is decoded where it is after a while).
            if (!key && now - want_key_since <= FallingBehind::KEY_WAIT) continue;
            avcodec_flush_buffers(decoder.get());
            want_key = false;
        }
        pictures = 0;
        DecodeStatus status = decode_packet(decoder.get(), packet.p.get(), on_picture);
        held = true;
        if (status == DecodeStatus::HardwareFailed) {
            reopen_in_software = true;
            continue;
        }
        if (stall.after_packet(now, pictures, hardware_in_use())) reopen_in_software = true;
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
