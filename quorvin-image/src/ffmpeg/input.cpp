// Network stream reader.
#include "quorvin_image/ffmpeg/input.hpp"

#include <chrono>
#include <thread>

#include "quorvin_core/log.hpp"

namespace quorvin_image::ffmpeg {

void FfmpegInput::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::input");
    log->info("Starting FFMPEG stream {}", url_);
    FormatContextPtr ctx = open_input(url_, nullptr, {{"buffer_size", "655360"}});
    log->info("Started FFMPEG stream {}", url_);
    for (;;) {
        AVPacketPtr packet = alloc_packet();
        int err = av_read_frame(ctx.get(), packet.get());
        if (err >= 0) {
            output_.send(Packet{std::move(packet)});
            continue;
        }
        if (err == AVERROR_EOF) {
            // The stream ended; keep reading without burning a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            log->error("Unexpected error while reading packet: {}", av_error_text(err));
        }
    }
}

}  // namespace quorvin_image::ffmpeg
