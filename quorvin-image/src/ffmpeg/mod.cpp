// FFmpeg set-up and the shared open/decode/convert steps.
#include <array>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_image/ffmpeg/watch.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_utils/text.hpp"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace quorvin_image {

CameraStats& CAMERA_STATS() {
    static CameraStats stats;
    return stats;
}

void CameraStats::set_waiting(bool now_waiting, const std::string& name) {
    if (waiting.exchange(now_waiting, std::memory_order_relaxed) == now_waiting) return;
    quorvin_core::service::status("camera", (now_waiting ? "waiting for " : "pictures from ") + name);
}

}  // namespace quorvin_image

namespace quorvin_image::ffmpeg {

using quorvin_core::fail;

Packet clone_value(const Packet& packet) {
    Packet out{alloc_packet()};
    if (av_packet_ref(out.p.get(), packet.p.get()) < 0 || av_packet_make_writable(out.p.get()) < 0) {
        fail("Cannot copy a packet");
    }
    return out;
}

AVPacketPtr alloc_packet() {
    AVPacketPtr p(av_packet_alloc());
    if (!p) fail("av_packet_alloc failed: out of memory");
    return p;
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return std::to_string(err) + ": " + buf;
}

namespace {
constexpr std::array<std::pair<const char*, uint32_t>, 24> CPU_FLAGS = {{
    {"MMX", 0x1},     {"MMXEXT", 0x2},          {"MMX2", 0x2},      {"3DNOW", 0x4},    {"SSE", 0x8},
    {"SSE2", 0x10},   {"SSE2SLOW", 0x40000000}, {"3DNOWEXT", 0x20}, {"SSE3", 0x40},    {"SSE3SLOW", 0x20000000},
    {"SSSE3", 0x80},  {"ATOM", 0x10000000},     {"SSE4", 0x100},    {"SSE42", 0x200},  {"AESNI", 0x80000},
    {"AVX", 0x4000},  {"AVXSLOW", 0x8000000},   {"XOP", 0x400},     {"FMA4", 0x800},   {"CMOV", 0x1000},
    {"AVX2", 0x8000}, {"FMA3", 0x10000},        {"BMI1", 0x20000},  {"BMI2", 0x40000},
}};
}  // namespace

std::string cpu_flags_str(uint32_t flags) {
    std::string out;
    for (auto& [name, bit] : CPU_FLAGS) {
        if (flags & bit) {
            if (!out.empty()) out += ' ';
            out += name;
        }
    }
    return out;
}

void setup(bool quiet) {
    avdevice_register_all();
    int err = avformat_network_init();
    if (err < 0) fail("Cannot initialise FFmpeg's network layer: " + av_error_text(err));
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg");
    if (log->should_log(spdlog::level::info)) {
        unsigned v = avcodec_version();
        log->info("FFMPEG codec version ({}, {}, {})", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
        log->info("FFMPEG CPU flags {}", cpu_flags_str(static_cast<uint32_t>(av_get_cpu_flags())));
    }
    av_log_set_level(quiet ? AV_LOG_QUIET : AV_LOG_ERROR);
    av_log_set_flags(AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL);
}

FormatContextPtr open_input(const std::string& url, const AVInputFormat* format, const Options& options,
                            IoDeadline* deadline) {
    AVDictionary* dict = nullptr;
    for (auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    AVFormatContext* raw = avformat_alloc_context();
    const std::string shown = quorvin_utils::redacted_address(url);
    if (!raw) throw OpenError("Cannot open input " + shown + ": out of memory", AVERROR(ENOMEM));
    if (deadline) raw->interrupt_callback = AVIOInterruptCB{&IoDeadline::interrupted, deadline};
    int err = avformat_open_input(&raw, url.c_str(), format, &dict);  // frees the context on failure
    av_dict_free(&dict);
    if (err < 0) throw OpenError("Cannot open input " + shown + ": " + av_error_text(err), err);
    FormatContextPtr ctx(raw);
    err = avformat_find_stream_info(ctx.get(), nullptr);
    if (err < 0) throw OpenError("Cannot read stream information of " + shown + ": " + av_error_text(err), err);
    return ctx;
}

bool OpenError::permanent() const { return code_ == AVERROR_PROTOCOL_NOT_FOUND || code_ == AVERROR(EINVAL); }

int video_stream(AVFormatContext* ctx, const std::string& url) {
    int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) fail("No video stream in " + url + ": " + av_error_text(index));
    return index;
}

CodecContextPtr open_h264_decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) fail("No H.264 decoder in this FFmpeg build");
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    if (!ctx) fail("Cannot allocate a decoder context");
    int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) fail("Cannot open the H.264 decoder: " + av_error_text(err));
    return ctx;
}

void relabel_full_range(AVFrame* frame, bool with_422) {
    if (frame->format == AV_PIX_FMT_YUVJ420P)
        frame->format = AV_PIX_FMT_YUV420P;
    else if (with_422 && frame->format == AV_PIX_FMT_YUVJ422P)
        frame->format = AV_PIX_FMT_YUV422P;
}

DecodeStatus decode_packet(AVCodecContext* decoder, const AVPacket* packet,
                           const std::function<void(AVFramePtr)>& on_picture) {
    int err = avcodec_send_packet(decoder, packet);
    DecodeStatus status = err < 0 && err != AVERROR(EAGAIN) ? DecodeStatus::Error : DecodeStatus::Ok;
    for (;;) {
        AVFramePtr picture = quorvin_utils::alloc_frame();
        err = avcodec_receive_frame(decoder, picture.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) {
            status = DecodeStatus::Error;
            break;
        }
        on_picture(std::move(picture));
    }
    return status;
}

AVFramePtr convert_picture(const AVFrame* src, AVPixelFormat format, int flags, Conversion& conversion) {
    auto src_format = static_cast<AVPixelFormat>(src->format);
    SwsContext* ctx = sws_getCachedContext(conversion.sws.release(), src->width, src->height, src_format, src->width,
                                           src->height, format, flags, nullptr, nullptr, nullptr);
    conversion.sws.reset(ctx);
    if (!ctx) {
        fail(std::string("Cannot create a scaling context from ") +
             (av_get_pix_fmt_name(src_format) ? av_get_pix_fmt_name(src_format) : "an unknown format"));
    }
    constexpr int ALIGN = 32;
    int size = av_image_get_buffer_size(format, src->width, src->height, ALIGN);
    if (size < 0) fail("Cannot allocate a converted picture: " + av_error_text(size));
    if (!conversion.pool || conversion.buffer_size != static_cast<size_t>(size)) {
        conversion.pool.reset(av_buffer_pool_init(static_cast<size_t>(size), nullptr));
        if (!conversion.pool) fail("Cannot allocate a converted picture: out of memory");
        conversion.buffer_size = static_cast<size_t>(size);
    }
    AVFramePtr out = quorvin_utils::alloc_frame();
    out->format = format;
    out->width = src->width;
    out->height = src->height;
    out->buf[0] = av_buffer_pool_get(conversion.pool.get());
    if (!out->buf[0]) fail("Cannot allocate a converted picture: out of memory");
    int err = av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, format, src->width, src->height, ALIGN);
    if (err < 0) fail("Cannot allocate a converted picture: " + av_error_text(err));
    int h = sws_scale(ctx, src->data, src->linesize, 0, src->height, out->data, out->linesize);
    if (h <= 0) fail("Picture conversion failed");
    av_frame_copy_props(out.get(), src);
    return out;
}

}  // namespace quorvin_image::ffmpeg
