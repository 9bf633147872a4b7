// Network stream reader: video packets to the decoder; a silent stream is reopened in place.
#include "quorvin_image/ffmpeg/input.hpp"

#include <chrono>
#include <thread>

#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_utils/text.hpp"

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

// The stream opened again after a silence; nothing (a failure waits for the next try).
Stream reopen(const std::string& url, IoDeadline& deadline, Reopener& watch) {
    bool first_open = watch.never_seen();
    try {
        Stream stream = open_stream(url, deadline);
        if (first_open)
            quorvin_core::log::get("quorvin_image::ffmpeg::input")
                ->info("Started FFMPEG stream {}", quorvin_utils::redacted_address(url));
        if (!first_open) CAMERA_STATS().reopenings.fetch_add(1, std::memory_order_relaxed);
        watch.opened(SteadyClock::now());
        return stream;
    } catch (const std::exception& e) {
        watch.failed(SteadyClock::now(), quorvin_core::long_form(e));
        return Stream{};
    }
}

}  // namespace

void FfmpegInput::run() {
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg::input");
    const std::string name = quorvin_utils::redacted_address(url_);
    log->info("Starting FFMPEG stream {}", name);
    quorvin_core::service::status("camera", "opening " + name);
    auto deadline = std::make_unique<IoDeadline>();  // the format context keeps its address
    const bool live = is_network_stream(url_);
    CameraStats& stats = CAMERA_STATS();
    Reopener watch(name, log, SteadyClock::now());
    // Once the silence's deadline has cut a read short, what the demuxer still holds (MPEG-TS
    // hands out its pending payloads one read after another) is old: nothing more of this
    // connection is sent on, until the stream is reopened.
    bool stale = false;
    Stream stream;
    try {
        stream = open_stream(url_, *deadline);
        log->info("Started FFMPEG stream {}", name);
        quorvin_core::service::status("camera", "pictures from " + name);
    } catch (const OpenError& e) {
        // A camera that is not there yet (a power cut: the computer boots first) is waited
        // for like one that went away; an address that can never work ends the worker.
        if (!live || e.permanent()) throw;
        watch.absent_at_start(SteadyClock::now(), quorvin_core::long_form(e));
        stats.set_waiting(true, name);
    }
    for (;;) {
        if (stream.ctx) {
            // A live stream's read gives up when the stream would count as silent.
            if (live)
                deadline->set(watch.read_deadline());
            else
                deadline->clear();
            AVPacketPtr packet = alloc_packet();
            int err = av_read_frame(stream.ctx.get(), packet.get());
            stale = stale || (live && deadline->fired());
            if (err >= 0) {
                // Audio and data streams are dropped; only pictures go to the decoder.
                if (packet->stream_index == stream.video && !stale) output_.send(Packet{std::move(packet)});
            } else if (err != AVERROR_EXIT) {
                std::this_thread::sleep_for(READ_PAUSE);  // end of stream or a read error
            }
        } else {
            std::this_thread::sleep_until(std::min(watch.read_deadline(), SteadyClock::now() + READ_PAUSE * 10));
        }
        if (!live) continue;
        auto now = SteadyClock::now();
        bool due = watch.due(now, stats.pictures.newest(), stats.pictures.total());
        stats.set_waiting(watch.in_outage(), name);
        if (!due) continue;
        stream = Stream{};  // the old connection goes first
        stale = false;
        stream = reopen(url_, *deadline, watch);
    }
}

}  // namespace quorvin_image::ffmpeg
