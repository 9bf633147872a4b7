// Hardware decoding where the board has it, software decoding whenever it cannot be used.
#include "quorvin_image/ffmpeg/hwaccel.hpp"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"

namespace quorvin_image::ffmpeg {

namespace {

using quorvin_core::fail;

// The order matters: with "auto", open_decoder_for tries these from left to right and keeps the
// first that opens. The first three are looked up as FFmpeg device types; v4l2m2m is a family of
// separate decoders and takes its own path in hardware_decoder.
const char* const METHODS[] = {"vaapi", "cuda", "drm", "v4l2m2m"};

// The choice and its outcome, shared by all decoders of the process. `failed` and a non-empty
// `active` never stand together: whatever sets one clears the other, and set_hwaccel clears both.
struct HwState {
    quorvin_core::Mutex mutex;
    std::string method GUARDED_BY(mutex) = "none";
    std::string active GUARDED_BY(mutex);  // the method set up, while it works
    bool failed GUARDED_BY(mutex) = false;  // software from now on
};

HwState& STATE() {
    static HwState s;
    return s;
}

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("quorvin_image::ffmpeg::hwaccel"); }

// FFmpeg asks which of the formats it can give to take: the hardware's, when offered.
AVPixelFormat hardware_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
    // The callback is given only the context, so hardware_decoder leaves the wanted format in
    // `opaque`, as an integer.
    const auto wanted = static_cast<AVPixelFormat>(reinterpret_cast<intptr_t>(ctx->opaque));
    for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == wanted) return *p;
    // Not offered for this stream: the first format in memory, so that decoding goes on.
    for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
        // Other hardware formats may be on offer too; they are passed over, as no device was set
        // up for them.
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*p);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *p;
    }
    return AV_PIX_FMT_NONE;
}

// A decoder of `video` on the hardware `method`; throws with the reason it cannot be.
CodecContextPtr hardware_decoder(const std::string& method, const AVCodecParameters& video) {
    const std::string codec_name = avcodec_get_name(video.codec_id);
    if (method == "v4l2m2m") {
        // A separate decoder that hands the work to the board's memory-to-memory device.
        const std::string name = codec_name + "_v4l2m2m";
        // The name is built from the codec's, so H.264 looks for "h264_v4l2m2m".
        const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
        if (!codec) fail("this FFmpeg has no " + name + " decoder");
        CodecContextPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx) fail("out of memory");
        int err = avcodec_parameters_to_context(ctx.get(), &video);
        if (err >= 0) err = avcodec_open2(ctx.get(), codec, nullptr);
        if (err < 0) fail("no V4L2 memory-to-memory decoder for " + codec_name + " (" + av_error_text(err) + ")");
        return ctx;
    }
    const AVHWDeviceType type = av_hwdevice_find_type_by_name(method.c_str());
    if (type == AV_HWDEVICE_TYPE_NONE) fail("this FFmpeg knows no " + method);
    const AVCodec* codec = avcodec_find_decoder(video.codec_id);
    if (!codec) fail("no decoder for " + codec_name);
    AVPixelFormat format = AV_PIX_FMT_NONE;
    // FFmpeg returns null after a codec's last configuration, which ends the loop. Those that do
    // not work through `hw_device_ctx` are skipped, because that is the only way the device is
    // handed over below.
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (!config) break;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type) {
            format = config->pix_fmt;
            break;
        }
    }
    if (format == AV_PIX_FMT_NONE) fail(codec_name + " cannot be decoded with " + method);
    AVBufferRef* device = nullptr;
    int err = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
    if (err < 0) fail("no " + method + " device (" + av_error_text(err) + ")");
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        // No context holds the device yet, so the smart pointer cannot free it on this path.
        av_buffer_unref(&device);
        fail("out of memory");
    }
    ctx->hw_device_ctx = device;  // the context owns it now
    // Format and callback are in place before the open, since FFmpeg may ask for a format from
    // then on.
    ctx->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(format));
    ctx->get_format = hardware_format;
    err = avcodec_parameters_to_context(ctx.get(), &video);
    if (err >= 0) err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) fail("the " + method + " decoder cannot be opened (" + av_error_text(err) + ")");
    return ctx;
}

}  // namespace

bool valid_hwaccel(const std::string& method) {
    if (method == "none" || method == "auto") return true;
    for (const char* m : METHODS)
        if (method == m) return true;
    return false;
}

// Takes effect at the next open_decoder_for; a decoder already open is left as it is. Clearing
// `failed` gives the hardware another chance after an earlier failure.
void set_hwaccel(const std::string& method) {
    HwState& s = STATE();
    quorvin_core::MutexLock lock(s.mutex);
    s.method = method;
    s.active.clear();
    s.failed = false;
}

// The method as it was set, not the one at work: "auto" stays "auto", even after decoding has
// fallen back to software.
std::string hwaccel() {
    HwState& s = STATE();
    quorvin_core::MutexLock lock(s.mutex);
    return s.method;
}

void give_up_hardware(const std::string& why) {
    HwState& s = STATE();
    quorvin_core::MutexLock lock(s.mutex);
    // Only the first report counts: later ones, or one that comes while software is decoding,
    // neither log nor change anything.
    if (s.failed || s.active.empty()) return;
    logger()->warn("Hardware decoding ({}) failed on the stream: {}; decoding in software from now on", s.active, why);
    s.failed = true;
    s.active.clear();
}

bool hardware_in_use() {
    HwState& s = STATE();
    quorvin_core::MutexLock lock(s.mutex);
    return !s.active.empty() && !s.failed;
}

// The lock is held for the whole opening, device creation included, so set_hwaccel and
// hardware_in_use wait until it is done.
CodecContextPtr open_decoder_for(const AVCodecParameters& video) {
    HwState& s = STATE();
    quorvin_core::MutexLock lock(s.mutex);
    if (s.method != "none" && !s.failed) {
        std::vector<std::string> methods;
        if (s.method == "auto")
            methods.assign(std::begin(METHODS), std::end(METHODS));
        else
            methods.push_back(s.method);
        std::string why;
        for (const std::string& m : methods) {
            // hardware_decoder reports an unusable method by throwing; the reason is kept and the
            // next method gets its turn.
            try {
                CodecContextPtr ctx = hardware_decoder(m, video);
                // Reopening a stream with the same method is not logged again.
                if (s.active != m) logger()->info("Decoding {} on the hardware: {}", avcodec_get_name(video.codec_id), m);
                s.active = m;
                return ctx;
            } catch (const std::exception& e) {
                why += (why.empty() ? "" : "; ") + m + ": " + e.what();
            }
        }
        logger()->warn("Hardware decoding ({}) cannot be set up: {}; decoding in software from now on", s.method, why);
        // Remembered beyond this stream: later openings go straight to software, whatever their
        // codec, until set_hwaccel is called.
        s.failed = true;
        s.active.clear();
    }
    return open_decoder(video);
}

// Called with the number of pictures a packet gave; returns true once per stall, after hardware
// decoding has been given up. One picture, or software decoding, starts the count afresh.
bool HardwareStall::after_packet(std::chrono::steady_clock::time_point now, int pictures, bool hardware) {
    if (pictures > 0 || !hardware) {
        without_ = 0;
        since_.reset();
        return false;
    }
    if (!since_) since_ = now;
    // Both limits must be reached, so neither a quick burst of packets nor a few slow ones count
    // as a stall. The increment stands first, so that it happens on each call that gets here.
    if (++without_ < PACKETS || now - *since_ < TIME) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
    give_up_hardware(fmt::format("no picture from {} packets over {} s", without_, seconds));
    without_ = 0;
    since_.reset();
    return true;
}

// Pictures of a software decoder have no `hw_frames_ctx` and pass through untouched. On false,
// decode_packet reports HardwareFailed and drain_decoder stops.
bool to_memory(AVFramePtr& picture) {
    if (!picture->hw_frames_ctx) return true;
    AVFramePtr in_memory = quorvin_utils::alloc_frame();
    int err = av_hwframe_transfer_data(in_memory.get(), picture.get(), 0);
    // The transfer brings over only the pixels; timestamps and colour properties have to be copied
    // separately.
    if (err >= 0) err = av_frame_copy_props(in_memory.get(), picture.get());
    if (err >= 0) {
        // Replaced only once both steps have worked, so after a failure the caller still holds the
        // hardware picture.
        picture = std::move(in_memory);
        return true;
    }
    give_up_hardware("its pictures cannot be brought into memory (" + av_error_text(err) + ")");
    return false;
}

}  // namespace quorvin_image::ffmpeg
