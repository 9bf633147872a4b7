// Web camera reader (Video4Linux2); a camera that goes silent is reopened in place.
#include "quorvin_image/ffmpeg/cam.hpp"

#include <chrono>
#include <functional>
#include <utility>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"
#include "quorvin_image/stats.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace quorvin_image::ffmpeg {

namespace {
constexpr const char* TARGET = "quorvin_image::ffmpeg::cam";
// An unplugged camera fails every read at once: pause instead of spinning.
constexpr std::chrono::milliseconds CAM_READ_PAUSE{10};

// "First camera frame captured. Format NV12, resolution 1920x1080".
void log_first_frame(const AVFrame* picture) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
    std::string upper = name ? name : "unknown";
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    quorvin_core::log::get(TARGET)->info("First camera frame captured. Format {}, resolution {}x{}", upper,
                                         picture->width, picture->height);
}

// A failed read: logged at most once per period (with the count left out), then a pause so
// that an unplugged camera does not spin the thread.
void after_failed_read(int err, RepeatedError& errors) {
    uint64_t left_out = 0;
    if (err != AVERROR_EOF && err != AVERROR_EXIT && errors.report(SteadyClock::now(), left_out)) {
        quorvin_core::log::get(TARGET)->error(
            "Unexpected error while reading packet: {}{}", av_error_text(err),
            left_out ? fmt::format(" ({} more since the last report)", left_out) : "");
    }
    if (err != AVERROR_EXIT) std::this_thread::sleep_for(CAM_READ_PAUSE);
}
}  // namespace

void take_camera_picture(AVFrame* picture, bool first) {
    relabel_full_range(picture, true);
    if (first) log_first_frame(picture);  // under the name it now has
}

FfmpegCamInput::FfmpegCamInput(std::string stream, RegionProvider region)
    : stream_(std::move(stream)), region_(region) {
    size_t colon = stream_.find(':');
    device_ = colon == std::string::npos ? std::string() : stream_.substr(colon + 1);
    quorvin_core::log::get(TARGET)->info("Using web cam device {}", device_);
}

void FfmpegCamInput::run_linux_cam() {
    auto log = quorvin_core::log::get(TARGET);
    log->info("Starting FFMPEG web camera stream");
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2,v4l2");
    if (!v4l2) quorvin_core::fail("No Video4Linux2 input in this FFmpeg build");
    auto deadline = std::make_unique<IoDeadline>();  // the format context keeps its address
    std::function<FormatContextPtr()> open = [&] {
        deadline->set(SteadyClock::now() + OPEN_TIMEOUT);
        return open_input(device_, v4l2, {{"framerate", "20"}, {"video_size", "1920x1080"}, {"input_format", "h264"}},
                          deadline.get());
    };
    CameraStats& stats = CAMERA_STATS();
    Reopener watch(device_, log, SteadyClock::now());
    quorvin_core::service::status("camera", "opening " + device_);
    FormatContextPtr ctx;
    try {
        ctx = open();
        watch.started(SteadyClock::now());
        log->info("Started FFMPEG web camera stream");
        quorvin_core::service::status("camera", "pictures from " + device_);
    } catch (const OpenError& e) {
        // A camera that is not plugged in yet is waited for like one that went away.
        if (e.permanent()) throw;
        watch.absent_at_start(SteadyClock::now(), quorvin_core::long_form(e));
        stats.set_waiting(true, device_);
    }
    CodecContextPtr decoder = open_h264_decoder();
    Conversion cache;
    RepeatedError read_errors;
    bool stale = false;  // the silence's deadline cut a read short: nothing more of this opening
    bool first = true;
    // The pictures of the current opening, for its silence.
    uint64_t opening_pictures = 0;
    std::optional<SteadyClock::time_point> opening_newest;
    for (;;) {
        if (ctx) {
            deadline->set(watch.read_deadline());
            AVPacketPtr packet = alloc_packet();
            int err = av_read_frame(ctx.get(), packet.get());
            stale = stale || deadline->fired();
            if (err >= 0 && stale) continue;  // held by the demuxer since before the silence: old
            if (err < 0) {
                after_failed_read(err, read_errors);
            } else {
                decode_packet(decoder.get(), packet.get(), [&](AVFramePtr picture) {
                    take_camera_picture(picture.get(), std::exchange(first, false));
                    publish(std::move(picture), cache);
                    ++opening_pictures;
                    opening_newest = SteadyClock::now();
                });
            }
        } else {
            std::this_thread::sleep_until(std::min(watch.read_deadline(), SteadyClock::now() + CAM_READ_PAUSE * 10));
        }
        bool due = watch.due(SteadyClock::now(), opening_newest, opening_pictures);
        stats.set_waiting(watch.in_outage(), device_);
        if (!due) continue;
        ctx.reset();
        stale = false;
        opening_pictures = 0;
        opening_newest.reset();
        reopen(watch, ctx, decoder, open);
    }
}

void FfmpegCamInput::publish(AVFramePtr picture, Conversion& cache) {
    auto decoded =
        std::make_shared<const quorvin_utils::VideoFrame>(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
    quorvin_utils::VideoFrame rgba =
        convert_for_kiosk(std::move(decoded), AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, cache, region_);
    uint32_t w = rgba.width(), h = rgba.height();
    output_.send(std::move(rgba));
    CAMERA_STATS().picture(w, h);
}

void FfmpegCamInput::reopen(Reopener& watch, FormatContextPtr& ctx, CodecContextPtr& decoder,
                            const std::function<FormatContextPtr()>& open) {
    bool first_open = watch.never_seen();
    try {
        ctx = open();
        decoder = open_h264_decoder();
        if (first_open) quorvin_core::log::get(TARGET)->info("Started FFMPEG web camera stream");
        if (!first_open) CAMERA_STATS().reopenings.fetch_add(1, std::memory_order_relaxed);
        watch.opened(SteadyClock::now());
    } catch (const std::exception& e) {
        watch.failed(SteadyClock::now(), quorvin_core::long_form(e));
    }
}

}  // namespace quorvin_image::ffmpeg
