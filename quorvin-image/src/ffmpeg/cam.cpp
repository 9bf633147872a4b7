// Web camera reader (Video4Linux2): the mode the camera offers that the kiosk takes, read
// without blocking, and reopened in place when the camera goes silent.
#include "quorvin_image/ffmpeg/cam.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_image/blank.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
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
// A read that finds no picture yet (the camera is read without blocking) waits this long
// before it asks again: a fraction of a picture's interval.
constexpr std::chrono::milliseconds NO_PICTURE_YET{4};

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

// The device as people write it ("//dev/video0", what follows "webcam:", is /dev/video0).
std::string shown_device(const std::string& device) {
    return device.rfind("//", 0) == 0 ? device.substr(1) : device;
}
}  // namespace

void take_camera_picture(AVFrame* picture, bool first, bool relabel) {
    if (relabel) relabel_full_range(picture, true);
    if (first) log_first_frame(picture);  // under the name it now has
}

FfmpegCamInput::FfmpegCamInput(std::string stream, RegionProvider region, Orientation orientation)
    : stream_(std::move(stream)), setting_(parse_webcam_setting(stream_)), region_(region), orientation_(orientation) {
    device_ = setting_.device;
    quorvin_core::log::get(TARGET)->info("Using web cam device {}", device_);
}

FormatContextPtr FfmpegCamInput::open(IoDeadline& deadline, std::string& chosen) {
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2,v4l2");
    if (!v4l2) quorvin_core::fail("No Video4Linux2 input in this FFmpeg build");
    // What the camera offers decides what is asked of it (a camera without H.264 is read as
    // MJPEG); the setting may name the mode itself.
    std::vector<WebcamMode> offered;
    std::optional<WebcamChoice> choice;
    const bool asked = setting_.format || setting_.width || setting_.rate;
    try {
        offered = query_webcam_modes(device_);
        choice = choose_webcam_mode(offered, setting_);
    } catch (const OpenError&) {
        if (!asked) throw;
        choice = choose_webcam_mode({}, setting_);  // a device that will not say: as the setting asks
    }
    if (!choice) {
        std::string modes;
        for (const WebcamMode& m : offered) modes += (modes.empty() ? "" : "; ") + describe(m);
        throw OpenError(shown_device(device_) + " offers no mode the kiosk can read (" +
                            (modes.empty() ? std::string("none") : modes) + ")",
                        AVERROR(ENODEV));
    }
    const std::string line = describe(*choice) + " (" + choice->reason + ")";
    if (line != chosen) {
        quorvin_core::log::get(TARGET)->info("Web camera {}: {}", shown_device(device_), line);
        chosen = line;
    }
    deadline.set(SteadyClock::now() + OPEN_TIMEOUT);
    // Without blocking: a camera that stays attached but sends nothing (a frozen camera, a
    // capture dongle that lost its signal) would hold a blocking read for ever.
    FormatContextPtr ctx = open_input(device_, v4l2,
                                      {{"framerate", fmt::format("{}", choice->rate)},
                                       {"video_size", fmt::format("{}x{}", choice->width, choice->height)},
                                       {"input_format", choice->format}},
                                      &deadline, AVFMT_FLAG_NONBLOCK);
    // What the driver took: a size it rounded (1920 x 1088), the rate it settled on (a rate
    // that was not listed, one it rounds).
    WebcamChoice got = *choice;
    const AVStream* video = ctx->nb_streams ? ctx->streams[0] : nullptr;
    if (video) {
        got.width = static_cast<uint32_t>(video->codecpar->width);
        got.height = static_cast<uint32_t>(video->codecpar->height);
        AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) got.rate = std::round(av_q2d(rate) * 100) / 100;
        CAMERA_STATS().set_info(CameraInfo{avcodec_get_name(video->codecpar->codec_id), got.width, got.height, got.rate});
    }
    const bool as_asked = got.width == choice->width && got.height == choice->height &&
                          std::abs(got.rate - choice->rate) < 0.05;
    const std::string gives = describe(got);
    if (gives != opened_) {
        auto log = quorvin_core::log::get(TARGET);
        if (as_asked)
            log->info("Web camera {} gives {}", shown_device(device_), gives);
        else
            log->warn("Web camera {} gives {}, not the {} asked for", shown_device(device_), gives, describe(*choice));
        opened_ = gives;
    }
    opened_rate_ = got.rate;
    quorvin_core::service::status("camera", "pictures from " + shown_device(device_) + " (" + gives + ")");
    return ctx;
}

void FfmpegCamInput::run_linux_cam() {
    auto log = quorvin_core::log::get(TARGET);
    log->info("Starting FFMPEG web camera stream");
    auto deadline = std::make_unique<IoDeadline>();  // the format context keeps its address
    std::string chosen;                             // the mode last logged
    CameraStats& stats = CAMERA_STATS();
    Reopener watch(device_, log, SteadyClock::now());
    quorvin_core::service::status("camera", "opening " + device_);
    FormatContextPtr ctx;
    CodecContextPtr decoder;
    DeliveredRate delivered;
    bool relabel = false;
    // The decoder of what the camera was asked for (H.264, MJPEG, raw pictures).
    auto open_decoding = [&] {
        const AVCodecParameters& v = *ctx->streams[0]->codecpar;
        decoder = open_decoder_for(v);
        // Full-range H.264 is relabelled as it always was; MJPEG keeps its full range.
        relabel = v.codec_id == AV_CODEC_ID_H264;
    };
    try {
        ctx = open(*deadline, chosen);
        open_decoding();
        watch.started(SteadyClock::now());
        delivered.opened(opened_rate_, SteadyClock::now());
        log->info("Started FFMPEG web camera stream");
    } catch (const OpenError& e) {
        // A camera that is not plugged in yet is waited for like one that went away; so is one
        // that refuses what it is asked (never a reason to stop the kiosk).
        if (e.code() == AVERROR_PROTOCOL_NOT_FOUND) throw;
        ctx.reset();
        watch.absent_at_start(SteadyClock::now(), quorvin_core::long_form(e));
        stats.set_waiting(true, device_);
    }
    Conversion cache;
    HardwareStall stall;
    quorvin_image::BlankWatch blank;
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
            if (err == AVERROR(EAGAIN)) {
                std::this_thread::sleep_for(NO_PICTURE_YET);  // nothing yet; silence is watched below
            } else if (err >= 0 && stale) {
                // held by the demuxer since before the silence: old
            } else if (err == AVERROR(ENODEV)) {
                // Unplugged: closed at once, so that a quick replug comes back under the same
                // device node (the kernel gives another while this one is held open).
                log->warn("Web camera {} is gone (unplugged): closed, and opened again once it is back",
                          shown_device(device_));
                ctx.reset();
                stale = false;
            } else if (err < 0) {
                after_failed_read(err, read_errors);
            } else {
                int pictures = 0;
                DecodeStatus status = decode_packet(decoder.get(), packet.get(), [&](AVFramePtr picture) {
                    if (blank.due()) blank.picture(picture_measure(picture.get()));  // a camera that shows nothing
                    take_camera_picture(picture.get(), std::exchange(first, false), relabel);
                    publish(std::move(picture), cache);
                    ++opening_pictures;
                    ++pictures;
                    opening_newest = SteadyClock::now();
                    switch (delivered.picture(*opening_newest)) {
                        case DeliveredRate::Change::Slow:
                            log->warn("Web camera {} delivers {:.1f} pictures a second, well under the {}/s of its mode "
                                      "(a camera that lengthens its exposure in dim light slows down: more light, or "
                                      "its exposure priority off)",
                                      shown_device(device_), delivered.measured(), delivered.expected());
                            break;
                        case DeliveredRate::Change::Recovered:
                            log->info("Web camera {} delivers {:.1f} pictures a second again", shown_device(device_),
                                      delivered.measured());
                            break;
                        case DeliveredRate::Change::None:
                            break;
                    }
                });
                // In software now: the hardware failed, or gave no picture while packets came.
                if (status == DecodeStatus::HardwareFailed ||
                    stall.after_packet(SteadyClock::now(), pictures, hardware_in_use()))
                    open_decoding();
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
        bool first_open = watch.never_seen();
        try {
            ctx = open(*deadline, chosen);
            open_decoding();
            if (first_open) log->info("Started FFMPEG web camera stream");
            if (!first_open) stats.reopenings.fetch_add(1, std::memory_order_relaxed);
            watch.opened(SteadyClock::now());
            delivered.opened(opened_rate_, SteadyClock::now());
        } catch (const std::exception& e) {
            ctx.reset();
            watch.failed(SteadyClock::now(), quorvin_core::long_form(e));
        }
    }
}

void FfmpegCamInput::publish(AVFramePtr picture, Conversion& cache) {
    auto decoded =
        std::make_shared<const quorvin_utils::VideoFrame>(quorvin_utils::VideoFrame::from_ffmpeg(std::move(picture)));
    quorvin_utils::VideoFrame rgba =
        convert_for_kiosk(std::move(decoded), AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, cache, region_, orientation_);
    uint32_t w = rgba.width(), h = rgba.height();
    output_.send(std::move(rgba));
    CAMERA_STATS().picture(w, h);
}

}  // namespace quorvin_image::ffmpeg
