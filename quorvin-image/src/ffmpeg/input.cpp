// Network stream reader: video packets to the decoder; a silent stream is reopened in place.
#include "quorvin_image/ffmpeg/input.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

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
    std::shared_ptr<const Connection> connection;
};

// The opening's video cannot be decoded here: the stream is of no use until the camera's
// settings change (it is tried again at the longest wait).
class Undecodable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string fourcc(uint32_t tag) {
    char text[AV_FOURCC_MAX_STRING_SIZE] = {};
    av_fourcc_make_string(text, tag);
    return text;
}

// Opens the stream; throws OpenError, or Undecodable when this FFmpeg has no decoder for its
// video. An opening that works is the one whose pictures count from then on.
Stream open_stream(const std::string& url, IoDeadline& deadline) {
    // Numbered across the process, so that no two openings share a number.
    static std::atomic<uint64_t> openings{0};
    deadline.set(SteadyClock::now() + OPEN_TIMEOUT);
    Stream s;
    s.ctx = open_input(url, nullptr, {{"buffer_size", "655360"}}, &deadline);
    // No video yet (a UDP stream that starts with its sound, a camera's audio track): like a
    // camera that is not there yet, waited for and opened again.
    s.video = av_find_best_stream(s.ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s.video < 0)
        throw OpenError("No video stream in " + quorvin_utils::redacted_address(url) + ": " + av_error_text(s.video),
                        s.video);
    const AVStream& video = *s.ctx->streams[s.video];
    auto connection = std::make_shared<Connection>();
    connection->number = ++openings;
    CameraStats& stats = CAMERA_STATS();
    stats.opening(connection->number);
    connection->description = describe_video(video);
    if (!decodable(*video.codecpar)) {
        const AVCodecParameters& v = *video.codecpar;
        std::string codec = v.codec_id == AV_CODEC_ID_NONE
                                ? fmt::format("a codec unknown to this FFmpeg (tag {})", fourcc(v.codec_tag))
                                : fmt::format("{}, which this FFmpeg cannot decode", avcodec_get_name(v.codec_id));
        throw Undecodable(fmt::format("its video ({}x{}) is {} (set the camera to H.264, H.265 or MJPEG)", v.width,
                                      v.height, codec));
    }
    connection->video.reset(avcodec_parameters_alloc());
    if (!connection->video || avcodec_parameters_copy(connection->video.get(), video.codecpar) < 0)
        quorvin_core::fail("Cannot copy the stream's codec parameters: out of memory");
    s.connection = std::move(connection);
    AVRational rate = video.avg_frame_rate.num > 0 ? video.avg_frame_rate : video.r_frame_rate;
    stats.set_info(CameraInfo{avcodec_get_name(video.codecpar->codec_id), static_cast<uint32_t>(video.codecpar->width),
                              static_cast<uint32_t>(video.codecpar->height),
                              rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0});
    return s;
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
    std::string shown;  // the stream as the log and the status last named it
    // The stream opened (or not) at `now`: named once, and again when a reopening finds it
    // changed (the camera was set to another codec or size).
    auto opened = [&](const Stream& stream) {
        const std::string& now_is = stream.connection->description;
        if (shown.empty())
            log->info("Started FFMPEG stream {} ({})", name, now_is);
        else if (now_is != shown)
            log->info("The stream {} is now {} (it was {})", name, now_is, shown);
        shown = now_is;
        quorvin_core::service::status("camera", "pictures from " + name + " (" + now_is + ")");
    };
    // Once the silence's deadline has cut a read short, what the demuxer still holds (MPEG-TS
    // hands out its pending payloads one read after another) is old: nothing more of this
    // connection is sent on, until the stream is reopened.
    bool stale = false;
    Stream stream;
    try {
        stream = open_stream(url_, *deadline);
        watch.started(SteadyClock::now());
        opened(stream);
    } catch (const OpenError& e) {
        // A camera that is not there yet (a power cut: the computer boots first) is waited
        // for like one that went away; an address that can never work ends the worker.
        if (!live || e.permanent()) throw;
        watch.absent_at_start(SteadyClock::now(), quorvin_core::long_form(e));
        stats.set_waiting(true, name);
    } catch (const Undecodable& e) {
        if (!live) quorvin_core::fail(std::string("Cannot use ") + name + ": " + e.what());
        watch.unusable(SteadyClock::now(), e.what());
        stats.set_waiting(true, name);
        quorvin_core::service::status("camera", "waiting for " + name + ": " + e.what());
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
                if (packet->stream_index == stream.video && !stale)
                    output_.send(Packet{std::move(packet), stream.connection, SteadyClock::now()});
            } else if (err != AVERROR_EXIT) {
                std::this_thread::sleep_for(READ_PAUSE);  // end of stream or a read error
            }
        } else {
            std::this_thread::sleep_until(std::min(watch.read_deadline(), SteadyClock::now() + READ_PAUSE * 10));
        }
        if (!live) continue;
        auto now = SteadyClock::now();
        // Only the pictures of this opening count: those of an earlier one may still be on
        // their way through the decoder.
        bool due = watch.due(now, stats.connection_newest(), stats.connection_pictures.load(std::memory_order_relaxed));
        stats.set_waiting(watch.in_outage(), name);
        if (!due) continue;
        stream = Stream{};  // the old connection goes first
        stale = false;
        bool first_open = watch.never_seen();
        try {
            stream = open_stream(url_, *deadline);
            if (!first_open) stats.reopenings.fetch_add(1, std::memory_order_relaxed);
            watch.opened(SteadyClock::now());
            opened(stream);
        } catch (const Undecodable& e) {
            watch.unusable(SteadyClock::now(), e.what());
            quorvin_core::service::status("camera", "waiting for " + name + ": " + e.what());
        } catch (const std::exception& e) {
            watch.failed(SteadyClock::now(), quorvin_core::long_form(e));
        }
    }
}

}  // namespace quorvin_image::ffmpeg
