// Network stream reader: video packets to the decoder; a silent stream is reopened in place.
#include "quorvin_image/ffmpeg/input.hpp"

#include <chrono>
#include <thread>

#include "quorvin_core/log.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"
#include "quorvin_image/stats.hpp"

namespace quorvin_image::ffmpeg {

namespace {

// After end of stream or a failed read, the reader waits this long before reading again
// (without burning a core on a stream that has ended).
constexpr std::chrono::milliseconds READ_PAUSE{10};

struct Stream {
    FormatContextPtr ctx;
    int video = -1;
};

Stream open_stream(const std::string& url, IoDeadline& deadline) {
    deadline.set(SteadyClock::now() + OPEN_TIMEOUT);
    Stream s;
    s.ctx = open_input(url, nullptr, {{"buffer_size", "655360"}}, &deadline);
    s.video = video_stream(s.ctx.get(), url);
    return s;
}

}  // namespace

void FfmpegInput::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::input");
    log->info("Starting FFMPEG stream {}", url_);
    auto deadline = std::make_unique<IoDeadline>();  // the format context keeps its address
    Stream stream = open_stream(url_, *deadline);
    log->info("Started FFMPEG stream {}", url_);
    const bool live = is_network_stream(url_);
    CameraStats& stats = CAMERA_STATS();
    Reopener watch(url_, log, SteadyClock::now());
    for (;;) {
        if (stream.ctx) {
            // A live stream's read gives up when the stream would count as silent.
            if (live)
                deadline->set(watch.read_deadline());
            else
                deadline->clear();
            AVPacketPtr packet = alloc_packet();
            int err = av_read_frame(stream.ctx.get(), packet.get());
            if (err >= 0) {
                // Audio and data streams are dropped; only pictures go to the decoder.
                if (packet->stream_index == stream.video) output_.send(Packet{std::move(packet)});
            } else if (err != AVERROR_EXIT) {
                std::this_thread::sleep_for(READ_PAUSE);  // end of stream or a read error
            }
        } else {
            std::this_thread::sleep_until(std::min(watch.read_deadline(), SteadyClock::now() + READ_PAUSE * 10));
        }
        if (!live) continue;
        auto now = SteadyClock::now();
        if (!watch.due(now, stats.pictures.newest(), stats.pictures.total())) continue;
        stream = Stream{};  // the old connection goes first
        try {
            stream = open_stream(url_, *deadline);
            stats.reopenings.fetch_add(1, std::memory_order_relaxed);
            watch.opened(SteadyClock::now());
        } catch (const std::exception& e) {
            watch.failed(SteadyClock::now(), quorvin_core::long_form(e));
        }
    }
}

}  // namespace quorvin_image::ffmpeg
