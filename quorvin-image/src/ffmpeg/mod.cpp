// FFmpeg set-up and the shared open/decode/convert steps.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <map>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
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

namespace quorvin_image::ffmpeg {

using quorvin_core::fail;

Packet clone_value(const Packet& packet) {
    Packet out{alloc_packet(), packet.from, packet.read};
    if (av_packet_ref(out.p.get(), packet.p.get()) < 0 || av_packet_make_writable(out.p.get()) < 0) {
        fail("Cannot copy a packet");
    }
    return out;
}

// Throws rather than return null, so callers use the result without a check.
AVPacketPtr alloc_packet() {
    AVPacketPtr p(av_packet_alloc());
    if (!p) fail("av_packet_alloc failed: out of memory");
    return p;
}

// Gives the number and then the text, as in "-11: Resource temporarily unavailable" on Linux. The
// number stays useful where FFmpeg has no text of its own for the code.
std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return std::to_string(err) + ": " + buf;
}

namespace {
// Table order is output order. MMXEXT and MMX2 name the same bit, so both are printed when it is
// set.
constexpr std::array<std::pair<const char*, uint32_t>, 24> CPU_FLAGS = {{
    {"MMX", 0x1},     {"MMXEXT", 0x2},          {"MMX2", 0x2},      {"3DNOW", 0x4},    {"SSE", 0x8},
    {"SSE2", 0x10},   {"SSE2SLOW", 0x40000000}, {"3DNOWEXT", 0x20}, {"SSE3", 0x40},    {"SSE3SLOW", 0x20000000},
    {"SSSE3", 0x80},  {"ATOM", 0x10000000},     {"SSE4", 0x100},    {"SSE42", 0x200},  {"AESNI", 0x80000},
    {"AVX", 0x4000},  {"AVXSLOW", 0x8000000},   {"XOP", 0x400},     {"FMA4", 0x800},   {"CMOV", 0x1000},
    {"AVX2", 0x8000}, {"FMA3", 0x10000},        {"BMI1", 0x20000},  {"BMI2", 0x40000},
}};
}  // namespace

// For example 0xB, which is 0x1, 0x2 and 0x8, gives "MMX MMXEXT MMX2 SSE". Bits that are not in
// the table are left out, and 0 gives an empty text.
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

namespace {

// FFmpeg's own messages go through the kiosk's logger (target quorvin_image::ffmpeg), each
// kind of message (its format text) reported once, then at most every 10 s with the count
// of those left out: a damaged stream writes a few lines a minute, not hundreds a second.
struct FfmpegLog {
    static constexpr size_t MAX_KINDS = 256;  // beyond these, further kinds share one limit
    quorvin_core::Mutex mutex;
    // Keyed by the address of the format text, not by its characters: a lookup compares pointers,
    // and two copies of the same wording count as two kinds.
    std::map<const char*, RepeatedError> kinds GUARDED_BY(mutex);
    RepeatedError others GUARDED_BY(mutex);
};

// Made on first use, so a message that arrives early still finds its table and mutex ready.
FfmpegLog& FFMPEG_LOG() {
    static FfmpegLog l;
    return l;
}

// FFmpeg's numbers fall as severity rises, so each test takes in everything worse than its bound:
// a fatal message is logged as an error, and verbose or trace output as debug.
spdlog::level::level_enum level_of(int av_level) {
    if (av_level <= AV_LOG_ERROR) return spdlog::level::err;
    if (av_level <= AV_LOG_WARNING) return spdlog::level::warn;
    if (av_level <= AV_LOG_INFO) return spdlog::level::info;
    return spdlog::level::debug;
}

void log_ffmpeg_message(void* avcl, int av_level, const char* format, va_list args) {
    if (av_level > av_log_get_level() || !format) return;
    static const auto log = quorvin_core::log::get("quorvin_image::ffmpeg");
    auto level = level_of(av_level);
    if (!log->should_log(level)) return;
    uint64_t left_out = 0;
    {
        FfmpegLog& l = FFMPEG_LOG();
        quorvin_core::MutexLock lock(l.mutex);
        auto it = l.kinds.find(format);
        if (it == l.kinds.end() && l.kinds.size() < FfmpegLog::MAX_KINDS)
            it = l.kinds.emplace(format, RepeatedError()).first;
        RepeatedError& limit = it == l.kinds.end() ? l.others : it->second;
        if (!limit.report(SteadyClock::now(), left_out)) return;
    }
    char line[1024];
    int print_prefix = 1;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, av_level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return;
    // A camera that takes RTSP over TCP only answers FFmpeg's first SETUP (over UDP) with 461
    // Unsupported transport, and FFmpeg then goes on over TCP: no error of the kiosk's.
    if (text.find("method SETUP failed: 461") != std::string_view::npos) {
        level = std::min(level, spdlog::level::info);
        if (!log->should_log(level)) return;
    }
    if (left_out)
        log->log(level, "FFmpeg: {} ({} more like it since the last report)", quorvin_utils::cut_for_log(text),
                 left_out);
    else
        log->log(level, "FFmpeg: {}", quorvin_utils::cut_for_log(text));
}

}  // namespace

// The level is set before the callback that reads it is installed. When not quiet, errors and
// worse pass; warnings do not.
void setup(bool quiet) {
    avdevice_register_all();
    int err = avformat_network_init();
    if (err < 0) fail("Cannot initialise FFmpeg's network layer: " + av_error_text(err));
    auto log = quorvin_core::log::get("quorvin_image::ffmpeg");
    if (log->should_log(spdlog::level::info)) {
        unsigned v = avcodec_version();
        // The version packs three numbers into one: 0x3C1F66 is shown as (60, 31, 102).
        log->info("FFMPEG codec version ({}, {}, {})", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
        log->info("FFMPEG CPU flags {}", cpu_flags_str(static_cast<uint32_t>(av_get_cpu_flags())));
    }
    av_log_set_level(quiet ? AV_LOG_QUIET : AV_LOG_ERROR);
    av_log_set_callback(log_ffmpeg_message);
}

// Opens the address and reads far enough to know its streams. The context keeps the `deadline`
// pointer and asks it during later reads too, so the deadline must outlive the context and stay at
// the same address. Failures throw OpenError with FFmpeg's code, from which permanent() decides
// whether trying again makes sense.
FormatContextPtr open_input(const std::string& url, const AVInputFormat* format, const Options& options,
                            IoDeadline* deadline, int flags) {
    AVDictionary* dict = nullptr;
    for (auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    // Allocated by hand because the interrupt callback and the flags must be in place before the
    // open, which can already block on the network.
    AVFormatContext* raw = avformat_alloc_context();
    const std::string shown = quorvin_utils::redacted_address(url);
    if (!raw) throw OpenError("Cannot open input " + shown + ": out of memory", AVERROR(ENOMEM));
    if (deadline) raw->interrupt_callback = AVIOInterruptCB{&IoDeadline::interrupted, deadline};
    raw->flags |= flags;
    int err = avformat_open_input(&raw, url.c_str(), format, &dict);  // frees the context on failure
    // FFmpeg leaves the options it did not recognise in the dictionary; they are freed without a
    // word, so a misspelt option goes unnoticed.
    av_dict_free(&dict);
    if (err < 0) throw OpenError("Cannot open input " + shown + ": " + av_error_text(err), err);
    FormatContextPtr ctx(raw);
    // Some formats announce little in their header, so FFmpeg reads packets here to find codec,
    // size and rate. From here on a failure closes the input through `ctx`.
    err = avformat_find_stream_info(ctx.get(), nullptr);
    if (err < 0) throw OpenError("Cannot read stream information of " + shown + ": " + av_error_text(err), err);
    return ctx;
}

// An unknown protocol or an invalid argument will not mend by waiting. Other codes, such as a
// refused connection, count as passing, and FfmpegInput::run waits for a live camera after them.
bool OpenError::permanent() const { return code_ == AVERROR_PROTOCOL_NOT_FOUND || code_ == AVERROR(EINVAL); }

// Leaves the choice among several video streams to FFmpeg. The result is zero or above and can
// index ctx->streams directly.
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
    set_decoding_threads(ctx.get(), 0, 0);
    int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) fail("Cannot open the H.264 decoder: " + av_error_text(err));
    return ctx;
}

// Asks whether a decoder is present without opening it, so open_stream can tell a codec this build
// lacks from a connection that failed.
bool decodable(const AVCodecParameters& video) { return avcodec_find_decoder(video.codec_id) != nullptr; }

CodecContextPtr open_decoder(const AVCodecParameters& video) {
    const AVCodec* codec = avcodec_find_decoder(video.codec_id);
    if (!codec) fail(std::string("No decoder for ") + avcodec_get_name(video.codec_id) + " in this FFmpeg build");
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) fail("Cannot allocate a decoder context");
    int err = avcodec_parameters_to_context(ctx.get(), &video);
    set_decoding_threads(ctx.get(), video.width, video.height);
    if (err >= 0) err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) fail(std::string("Cannot open the ") + codec->name + " decoder: " + av_error_text(err));
    return ctx;
}

void set_decoding_threads(AVCodecContext* ctx, int width, int height) {
    constexpr int MAX_THREADS = 4;
    constexpr int64_t LARGEST_WITHOUT_FRAME_THREADS = 1920 * 1088;
    const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
    ctx->thread_count = std::min(cores, MAX_THREADS);
    ctx->thread_type = int64_t{width} * height > LARGEST_WITHOUT_FRAME_THREADS ? FF_THREAD_FRAME | FF_THREAD_SLICE
                                                                              : FF_THREAD_SLICE;
}

bool holds_pictures_back(const AVCodecContext* ctx) {
    return (ctx->active_thread_type & FF_THREAD_FRAME) && ctx->thread_count > 1;
}

void drain_decoder(AVCodecContext* decoder, const std::function<void(AVFramePtr)>& on_picture) {
    if (avcodec_send_packet(decoder, nullptr) >= 0) {
        for (;;) {
            AVFramePtr picture = quorvin_utils::alloc_frame();
            if (avcodec_receive_frame(decoder, picture.get()) < 0) break;
            if (!to_memory(picture)) break;
            on_picture(std::move(picture));
        }
    }
    avcodec_flush_buffers(decoder);
}

// Gives for example "h264 1920x1080, 25/s". FfmpegInput::run compares this text between openings
// to notice a changed stream, so whatever is added here also counts as a change there.
std::string describe_video(const AVStream& stream) {
    const AVCodecParameters& v = *stream.codecpar;
    // The average rate is zero when unknown; the stream's base rate then stands in. If that is not
    // usable either, the rate is left out.
    AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    std::string out = fmt::format("{} {}x{}", avcodec_get_name(v.codec_id), v.width, v.height);
    if (rate.num > 0 && rate.den > 0) {
        double per_second = av_q2d(rate);
        // A whole rate is shown without decimals: 25/1 gives "25/s", while 30000/1001 gives
        // "29.97/s".
        out += per_second == static_cast<int>(per_second) ? fmt::format(", {}/s", static_cast<int>(per_second))
                                                          : fmt::format(", {:.2f}/s", per_second);
    }
    return out;
}

// The YUVJ formats have the same memory layout as their YUV namesakes and differ in the range of
// values they imply. Only the label changes: no pixel is rescaled, and color_range is not set
// here. 4:2:2 pictures are relabelled only if the caller asks.
void relabel_full_range(AVFrame* frame, bool with_422) {
    if (frame->format == AV_PIX_FMT_YUVJ420P)
        frame->format = AV_PIX_FMT_YUV420P;
    else if (with_422 && frame->format == AV_PIX_FMT_YUVJ422P)
        frame->format = AV_PIX_FMT_YUV422P;
}

DecodeStatus decode_packet(AVCodecContext* decoder, const AVPacket* packet,
                           const std::function<void(AVFramePtr)>& on_picture) {
    DecodeStatus status = DecodeStatus::Ok;
    // Hands on every picture the decoder has ready; their number, or -1 when a hardware
    // decoder's picture cannot be brought into memory.
    auto take_pictures = [&]() -> int {
        int got = 0;
        for (;;) {
            AVFramePtr picture = quorvin_utils::alloc_frame();
            int err = avcodec_receive_frame(decoder, picture.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return got;
            if (err < 0) {
                status = DecodeStatus::Error;
                return got;
            }
            if (!to_memory(picture)) return -1;
            on_picture(std::move(picture));
            ++got;
        }
    };
    int err = avcodec_send_packet(decoder, packet);
    // A decoder that takes a packet only once its pictures are taken (the V4L2
    // memory-to-memory ones, which have room for a few) says EAGAIN: its pictures are taken
    // and the same packet is sent again, for at most 200 ms, before the packet is dropped.
    constexpr int TRIES = 100;
    for (int tries = 0; err == AVERROR(EAGAIN) && tries < TRIES; ++tries) {
        int got = take_pictures();
        if (got < 0) return DecodeStatus::HardwareFailed;
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        err = avcodec_send_packet(decoder, packet);
    }
    if (err < 0) status = DecodeStatus::Error;
    if (take_pictures() < 0) return DecodeStatus::HardwareFailed;
    return status;
}

namespace {

// A fresh picture of `format`, `width` x `height`, from a pool that is made again when the
// size changes. swscale's vector code writes whole blocks of pixels, past the end of a row
// whose width is no multiple of its block (a 520-pixel window, a 1366-wide camera): every row
// is laid out for a width rounded up to ROOM pixels, and the buffer has a row's worth of room
// after its last row, so no block reaches past the picture's memory.
AVFramePtr pooled_picture(AVPixelFormat format, int width, int height, BufferPoolPtr& pool, size_t& pool_size) {
    constexpr int ROOM = 64;
    constexpr int ALIGN = 64;
    // Rounds up to the next multiple of 64: 520 becomes 576, 1366 becomes 1408, and 1920 stays.
    const int padded_width = (width + ROOM - 1) / ROOM * ROOM;
    int linesizes_out[4] = {0, 0, 0, 0};
    int err = av_image_fill_linesizes(linesizes_out, format, padded_width);
    if (err < 0) fail("Cannot allocate a converted picture: " + av_error_text(err));
    ptrdiff_t aligned[4] = {0, 0, 0, 0};
    // Each plane's row is rounded again in bytes. At a padded width of 576, yuv420p has chroma
    // rows of 288 bytes, which become 320; RGBA's 2304 already fits.
    for (int p = 0; p < 4; ++p) aligned[p] = (linesizes_out[p] + ALIGN - 1) / ALIGN * ALIGN;
    size_t plane_sizes[4] = {0, 0, 0, 0};
    err = av_image_fill_plane_sizes(plane_sizes, format, height, aligned);
    if (err < 0) fail("Cannot allocate a converted picture: " + av_error_text(err));
    size_t size = static_cast<size_t>(aligned[0]);  // the room after the last row
    for (size_t s : plane_sizes) size += (s + ALIGN - 1) / ALIGN * ALIGN;
    // The pool is tied to the total size alone, since the planes are laid out anew for each
    // picture. Pictures still in use survive the change: FFmpeg frees the old pool after its last
    // buffer has come back.
    if (!pool || pool_size != size) {
        pool.reset(av_buffer_pool_init(size, nullptr));
        if (!pool) fail("Cannot allocate a converted picture: out of memory");
        pool_size = size;
    }
    AVFramePtr out = quorvin_utils::alloc_frame();
    out->format = format;
    out->width = width;
    out->height = height;
    // This one buffer holds all the planes. It returns to the pool when the last reference to the
    // picture goes, so pictures may outlive the call.
    out->buf[0] = av_buffer_pool_get(pool.get());
    if (!out->buf[0]) fail("Cannot allocate a converted picture: out of memory");
    uint8_t* at = out->buf[0]->data;
    // Planes follow each other, each at a multiple of 64 bytes from the buffer's start; the first
    // plane of size zero ends the list.
    for (int p = 0; p < 4 && plane_sizes[p]; ++p) {
        out->data[p] = at;
        out->linesize[p] = static_cast<int>(aligned[p]);
        at += (plane_sizes[p] + ALIGN - 1) / ALIGN * ALIGN;
    }
    return out;
}

// Converts `height` rows of `width` pixels from the given planes into a fresh picture from
// the conversion's pool.
AVFramePtr convert_planes(const uint8_t* const planes[4], const int linesizes[4], int width, int height,
                          AVPixelFormat src_format, AVPixelFormat format, int flags, Conversion& conversion) {
    // FFmpeg either returns the old context or frees it and makes another, so ownership is
    // released first and the result stored again; otherwise the old one could be freed twice.
    // Source and target sizes are equal: this changes the format, not the scale.
    SwsContext* ctx = sws_getCachedContext(conversion.sws.release(), width, height, src_format, width, height, format,
                                           flags, nullptr, nullptr, nullptr);
    conversion.sws.reset(ctx);
    if (!ctx) {
        fail(std::string("Cannot create a scaling context from ") +
             (av_get_pix_fmt_name(src_format) ? av_get_pix_fmt_name(src_format) : "an unknown format"));
    }
    AVFramePtr out = pooled_picture(format, width, height, conversion.pool, conversion.buffer_size);
    int h = sws_scale(ctx, planes, linesizes, 0, height, out->data, out->linesize);
    if (h <= 0) fail("Picture conversion failed");
    return out;
}

// Whether plane `p` of a format holds subsampled chroma, and the bytes a sample takes there.
struct PlaneLayout {
    bool chroma = false;
    int step = 0;
};
// A plane that holds U or V but not the luma is subsampled (yuv420p's second and third,
// nv12's second); a packed plane (yuyv422) steps by its luma's bytes.
PlaneLayout plane_layout(const AVPixFmtDescriptor* d, int p) {
    // nv12's second plane holds components 1 and 2 and no luma: chroma, step 2. yuv420p's second
    // plane gives chroma, step 1. A plane with alpha alone is not chroma and is addressed at full
    // resolution.
    PlaneLayout out;
    bool luma = false, colour = false;
    for (int c = 0; c < d->nb_components; ++c) {
        if (d->comp[c].plane != p) continue;
        if (!out.step || c == 0) out.step = d->comp[c].step;
        luma = luma || c == 0;
        colour = colour || c == 1 || c == 2;
    }
    out.chroma = colour && !luma;
    return out;
}

}  // namespace

// Converts the whole picture. The pooled picture carries only format and size, so timestamps and
// other properties are copied from the source.
AVFramePtr convert_picture(const AVFrame* src, AVPixelFormat format, int flags, Conversion& conversion) {
    AVFramePtr out = convert_planes(src->data, src->linesize, src->width, src->height,
                                    static_cast<AVPixelFormat>(src->format), format, flags, conversion);
    av_frame_copy_props(out.get(), src);
    return out;
}

// Widens the wanted part outwards to edges where it can be cut. No value means "convert it whole":
// the format cannot be cut, nothing of the part lies in the picture, or the widened part is the
// entire picture.
std::optional<quorvin_utils::Crop> conversion_window(const AVFrame* src, const quorvin_utils::Crop& wanted) {
    // The formats whose conversion to RGBA gives every pixel from its own samples alone
    // (swscale's direct converters; its general path filters by the picture's width, and
    // nv12 and yuyv422 go that way): what the H.264 decoder gives. Others: whole.
    static constexpr AVPixelFormat CUT[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                            AV_PIX_FMT_YUVJ422P};
    auto format = static_cast<AVPixelFormat>(src->format);
    if (std::find(std::begin(CUT), std::end(CUT), format) == std::end(CUT)) return std::nullopt;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d) return std::nullopt;
    const size_t w = static_cast<size_t>(src->width), h = static_cast<size_t>(src->height);
    size_t top = std::min(wanted.top, h), left = std::min(wanted.left, w);
    // Height and width are limited to the picture's before being added, so a huge request cannot
    // overflow the sum.
    size_t bottom = std::min(top + std::min(wanted.height, h), h), right = std::min(left + std::min(wanted.width, w), w);
    if (bottom <= top || right <= left) return std::nullopt;
    // Edges must fall on whole chroma samples, or colours would shift against the luma. For
    // yuv420p a part at top 101, left 50, 300 wide and 200 high becomes top 100, left 48, 304 wide
    // and 202 high.
    const size_t rows = std::max<size_t>(2, size_t{1} << d->log2_chroma_h), cols = 16;
    top -= top % rows;
    left -= left % cols;
    // The far edges are rounded up but stop at the picture's end, so the last window may have a
    // size that is no multiple of the step.
    bottom = std::min(h, (bottom + rows - 1) / rows * rows);
    right = std::min(w, (right + cols - 1) / cols * cols);
    if (top == 0 && left == 0 && bottom == h && right == w) return std::nullopt;
    return quorvin_utils::Crop{top, left, right - left, bottom - top};
}

namespace {

// Converts the part `wanted` of a decoded picture (camera coordinates; none: all of it): a
// window that converts the whole picture on demand, or the whole picture.
quorvin_utils::VideoFrame convert_part(std::shared_ptr<const quorvin_utils::VideoFrame> decoded, AVPixelFormat format,
                                       int flags, Conversion& conversion, std::optional<quorvin_utils::Crop> wanted) {
    using quorvin_utils::VideoFrame;
    const AVFrame* src = decoded->ffmpeg();
    if (!src) fail("The converter received a frame without an FFmpeg picture");
    // With a part wanted, this decides between cutting and converting everything; the caller
    // learns from the returned frame how much it holds.
    std::optional<quorvin_utils::Crop> window = wanted ? conversion_window(src, *wanted) : std::nullopt;
    if (!window) return VideoFrame::from_ffmpeg(convert_picture(src, format, flags, conversion));
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesizes[4] = {0, 0, 0, 0};
    for (int p = 0; p < 4 && src->data[p]; ++p) {
        PlaneLayout layout = plane_layout(d, p);
        // Chroma planes have fewer rows and columns. For a yuv420p window at row 100, column 48,
        // the luma starts there and the chroma at row 50, column 24.
        size_t row = layout.chroma ? window->top >> d->log2_chroma_h : window->top;
        size_t col = layout.chroma ? window->left >> d->log2_chroma_w : window->left;
        planes[p] = src->data[p] + static_cast<ptrdiff_t>(row) * src->linesize[p] +
                    static_cast<ptrdiff_t>(col) * layout.step;
        // The row length in memory stays the whole picture's: the window is read in place, without
        // copying it out first.
        linesizes[p] = src->linesize[p];
    }
    AVFramePtr out = convert_planes(planes, linesizes, static_cast<int>(window->width), static_cast<int>(window->height),
                                    static_cast<AVPixelFormat>(src->format), format, flags, conversion);
    av_frame_copy_props(out.get(), src);
    // Converts the entire picture if someone asks later. It shares ownership of the decoded
    // picture, which therefore stays in memory as long as the frame can ask, and uses its own
    // Conversion because the caller's may be busy or gone by then.
    auto whole = [decoded, format, flags] {
        Conversion own;
        return VideoFrame::from_ffmpeg(convert_picture(decoded->ffmpeg(), format, flags, own));
    };
    return VideoFrame::window(VideoFrame::from_ffmpeg(std::move(out)), static_cast<uint32_t>(window->top),
                              static_cast<uint32_t>(window->left), static_cast<uint32_t>(src->width),
                              static_cast<uint32_t>(src->height), std::move(whole));
}

}  // namespace

quorvin_utils::VideoFrame convert_for_kiosk(std::shared_ptr<const quorvin_utils::VideoFrame> decoded,
                                           AVPixelFormat format, int flags, Conversion& conversion,
                                           RegionProvider region, const Orientation& orientation) {
    using quorvin_utils::Crop;
    using quorvin_utils::VideoFrame;
    const AVFrame* src = decoded->ffmpeg();
    if (!src) fail("The converter received a frame without an FFmpeg picture");
    if (region)
        CAMERA_STATS().size(orientation.upright_width(static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height)),
                            orientation.upright_height(static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height)));
    if (orientation.identity())
        return convert_part(std::move(decoded), format, flags, conversion,
                            region ? std::optional(region()) : std::nullopt);
    if (format != AV_PIX_FMT_RGBA) fail("A camera picture is turned upright only as RGBA");
    // The region is the upright picture's: the part of the camera's picture that shows it is
    // converted, then turned.
    const auto w = static_cast<uint32_t>(src->width), h = static_cast<uint32_t>(src->height);
    const uint32_t uw = orientation.upright_width(w, h), uh = orientation.upright_height(w, h);
    std::optional<Crop> part;
    if (region) {
        Crop wanted = region().fitted(uw, uh);
        if (wanted.width && wanted.height) part = orientation.to_camera(wanted, w, h);
    }
    VideoFrame camera = convert_part(decoded, format, flags, conversion, part);
    if (!region) return turned_whole(camera, orientation);
    // Only the region is turned, however much was converted (a format that cannot be cut is
    // converted whole).
    Crop held = camera.held(), take = held;
    if (part) {
        size_t top = std::max(part->top, held.top), left = std::max(part->left, held.left);
        size_t bottom = std::min(part->top + part->height, held.top + held.height);
        size_t right = std::min(part->left + part->width, held.left + held.width);
        take = bottom > top && right > left ? Crop{top, left, right - left, bottom - top} : Crop{};
    }
    Crop up = orientation.to_upright(take, w, h);
    if (up.width == 0 || up.height == 0) return VideoFrame::raw(uw, uh, 0, {});
    AVFramePtr out = pooled_picture(AV_PIX_FMT_RGBA, static_cast<int>(up.width), static_cast<int>(up.height),
                                    conversion.turned, conversion.turned_size);
    turn_pixels(camera, take, w, h, orientation, out->data[0], static_cast<size_t>(out->linesize[0]));
    av_frame_copy_props(out.get(), src);
    auto whole = [decoded, format, flags, orientation] {
        Conversion own;
        return turned_whole(VideoFrame::from_ffmpeg(convert_picture(decoded->ffmpeg(), format, flags, own)),
                            orientation);
    };
    return VideoFrame::window(VideoFrame::from_ffmpeg(std::move(out)), static_cast<uint32_t>(up.top),
                              static_cast<uint32_t>(up.left), uw, uh, std::move(whole));
}

}  // namespace quorvin_image::ffmpeg
