// Video source selection, still pictures and looped video files.
#include "quorvin_image/image.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_utils/jpeg.hpp"

namespace quorvin_image::image {

using quorvin_core::fail;
using namespace ffmpeg;

namespace {
// Turns a stream setting into a running source of pictures. classify() sorts the setting by its
// prefix and ending, Image::create() builds the matching workers, and an Image holds exactly one
// kind of source in a variant. The output is to be fetched through buf_output() before
// add_to_supervisor(), which moves the workers out of the Image. A still picture is decoded once
// and sent again and again, a video file is decoded in an endless loop, and both keep time with
// Pacer.
constexpr const char* TARGET = "quorvin_image::image";

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// An empty string counts as blank. The characters are read as unsigned because std::isspace is
// undefined for negative values.
bool blank(const std::string& s) {
    for (unsigned char c : s) {
        if (!std::isspace(c)) return false;
    }
    return true;
}

VideoFrame decode_jpeg(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) quorvin_core::fail_errno("Cannot read image " + path.string(), errno);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), {});
    auto picture = quorvin_utils::jpeg::decode_rgba(bytes.data(), bytes.size(), "image " + path.string());
    size_t stride = size_t(picture.width) * 4;
    return VideoFrame::raw(uint32_t(picture.width), uint32_t(picture.height), stride, std::move(picture.pixels));
}
}  // namespace

// Reading, decoding and turning happen in the constructor, so a missing or damaged file throws
// while the Image is being created and not later in run().
SingleImageWorker::SingleImageWorker(const std::filesystem::path& path, ffmpeg::Orientation orientation)
    : frame_(std::make_shared<const VideoFrame>(ffmpeg::turned_whole(decode_jpeg(path), orientation))) {}

// Gives the time the next picture is due. Slots advance by whole intervals, so small delays do not
// add up. With 200 ms: a first call at 1000 gives 1000, one at 1150 gives 1200, one at 1230 gives
// 1400. A call at 1700 gives 1600, already past, so the picture goes out at once and the cadence
// holds. A call at 2100 instead is more than an interval late, and the cadence starts anew there.
Pacer::Clock::time_point Pacer::next(Clock::time_point now) {
    slot_ += interval_;
    if (!started_ || now - slot_ > interval_) slot_ = now;  // the first, or after a stall
    started_ = true;
    return slot_;
}

void SingleImageWorker::run() {
    // The rate of 5.0 matches the 200 ms of the pacer below; the two have to change together.
    CAMERA_STATS().set_info(CameraInfo{"mjpeg", frame_->width(), frame_->height(), 5.0});
    Pacer pacer(std::chrono::milliseconds(200));
    for (;;) {
        std::this_thread::sleep_until(pacer.next(Pacer::Clock::now()));
        output_.send_shared(frame_);
        CAMERA_STATS().picture(frame_->width(), frame_->height());
    }
}

// Nothing for a rate of zero or less, which also keeps the division from zero. The result is cut
// to whole milliseconds: 25/1 gives 40, 30000/1001 gives 33. The product is 64-bit, as den * 1000
// can exceed 32 bits.
std::optional<int32_t> picture_interval_ms(int num, int den) {
    if (num <= 0) return std::nullopt;
    return static_cast<int32_t>((int64_t{den} * 1000) / num);
}

// Plays the file round and round and does not return; it ends only by an exception, such as one
// for a missing decoder.
void LocalVideoWorker::run() {
    auto log = quorvin_core::log::get(TARGET);
    FormatContextPtr ctx = open_input(path_.string(), nullptr, {});
    int index = video_stream(ctx.get(), path_.string());
    AVStream* stream = ctx->streams[index];
    auto interval = picture_interval_ms(stream->avg_frame_rate.num, stream->avg_frame_rate.den);
    if (!interval) {
        log->warn("{} has no usable frame rate ({}/{}); playing it at 40 ms a picture", path_.string(),
                  stream->avg_frame_rate.num, stream->avg_frame_rate.den);
        interval = 40;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) fail("No decoder for the video of " + path_.string());
    CAMERA_STATS().set_info(CameraInfo{avcodec_get_name(stream->codecpar->codec_id),
                                       static_cast<uint32_t>(stream->codecpar->width),
                                       static_cast<uint32_t>(stream->codecpar->height),
                                       stream->avg_frame_rate.num > 0 ? av_q2d(stream->avg_frame_rate) : 0.0});
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) fail("Cannot allocate a decoder context");
    int err = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // The decoder is opened only if its parameters were taken over; the one check below reports
    // either failure.
    if (err >= 0) err = avcodec_open2(decoder.get(), codec, nullptr);
    if (err < 0) fail("Cannot open the decoder for " + path_.string() + ": " + av_error_text(err));
    Conversion conversion;
    // Each picture is sent at its slot on the clip's cadence (decoding and converting happen
    // in the time before it).
    auto slot = stream->avg_frame_rate.num > 0
                    ? std::chrono::nanoseconds(int64_t{stream->avg_frame_rate.den} * 1'000'000'000 /
                                               stream->avg_frame_rate.num)
                    : std::chrono::nanoseconds(std::chrono::milliseconds(*interval));
    Pacer pacer(slot);
    // A packet that gives no picture (damaged data, a picture that cannot be converted)
    // still takes its interval, so a damaged clip costs what a sound one does; its decoding
    // failures are counted. A pass that reads no packet at all waits one interval too.
    auto pause = [&] { std::this_thread::sleep_until(pacer.next(Pacer::Clock::now())); };
    for (;;) {
        uint64_t packets = 0;
        for (;;) {
            AVPacketPtr packet = alloc_packet();
            if (av_read_frame(ctx.get(), packet.get()) < 0) break;
            // Packets of other streams, such as sound, are passed over without a pause, since they
            // take no slot of the picture cadence.
            if (packet->stream_index != index) continue;
            ++packets;
            bool sent = false;
            DecodeStatus status = decode_packet(decoder.get(), packet.get(), [&](AVFramePtr picture) {
                try {
                    auto decoded = std::make_shared<const VideoFrame>(VideoFrame::from_ffmpeg(std::move(picture)));
                    VideoFrame rgba = convert_for_kiosk(std::move(decoded), AV_PIX_FMT_RGBA, SWS_BILINEAR, conversion,
                                                        region_, orientation_);
                    // The size is read before the picture is moved into the output, because the
                    // statistics need it afterwards.
                    uint32_t w = rgba.width(), h = rgba.height();
                    // The wait comes after decoding and conversion, so the time they took is
                    // absorbed by the slot and does not delay the picture.
                    pause();
                    output_.send(std::move(rgba));
                    CAMERA_STATS().picture(w, h);
                    sent = true;
                } catch (const std::exception& e) {
                    // Caught here so that one bad picture does not end the worker. Unless an
                    // earlier picture of the packet went out, sent is still false and the pause
                    // below takes up the interval.
                    log->debug("Dropped a picture: {}", quorvin_core::long_form(e));
                }
            });
            if (status == DecodeStatus::Error) CAMERA_STATS().decode_errors.fetch_add(1, std::memory_order_relaxed);
            if (!sent) pause();
        }
        if (packets == 0) pause();
        // Back to the start for the next pass; stream -1 means that the times are in AV_TIME_BASE
        // units and not in a stream's own. The result is not checked: if the file stays at its
        // end, the next pass reads no packet and waits one interval.
        avformat_seek_file(ctx.get(), -1, 0, 0, 10, 0);
        // Called between two passes, before the first packet of the new one is read, and only if
        // the pass just ended had video packets.
        if (on_cut_ && packets) on_cut_();
    }
}

// A blank setting is a valid choice of no source, while an empty result means the setting was not
// recognised. Prefixes and endings are case-sensitive, so a file ending in ".JPG" or ".jpeg" is
// not recognised. The length checks also ensure that taking the last four characters stays within
// the string.
std::optional<SourceKind> classify(const std::string& stream) {
    if (blank(stream)) return SourceKind::None;
    if (stream.size() < 6) return std::nullopt;
    if (starts_with(stream, "udp://")) return SourceKind::NetworkStream;
    if (stream.size() < 7) return std::nullopt;
    if (starts_with(stream, "rtsp://")) return SourceKind::NetworkStream;
    // Cameras that serve their pictures over HTTP (MJPEG as multipart/x-mixed-replace, most often).
    if (starts_with(stream, "http://") || starts_with(stream, "https://")) return SourceKind::NetworkStream;
    if (stream.size() >= 9 && starts_with(stream, "webcam://")) return SourceKind::WebCam;
    if (starts_with(stream, "file://")) {
        std::string ending = stream.substr(stream.size() - 4);
        if (ending == ".jpg") return SourceKind::StillPicture;
        if (ending == ".mp4") return SourceKind::VideoFile;
    }
    return std::nullopt;
}

std::string file_path(const std::string& stream) { return stream.size() > 7 ? stream.substr(7) : ""; }

const char* kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::None:
            return "no source";
        case SourceKind::NetworkStream:
            return "network stream";
        case SourceKind::WebCam:
            return "web camera";
        case SourceKind::StillPicture:
            return "still picture";
        case SourceKind::VideoFile:
            return "video file";
    }
    return "?";
}

// Returns nothing for a setting that classify() does not recognise; exceptions from the workers'
// constructors, such as that of an unreadable still picture, pass to the caller. Only a video file
// uses on_cut, and a still picture ignores the region.
std::optional<Image> Image::create(const std::string& stream, ffmpeg::RegionProvider region, CutHandler on_cut,
                                   ffmpeg::Orientation orientation) {
    std::optional<SourceKind> kind = classify(stream);
    if (!kind) return std::nullopt;
    switch (*kind) {
        case SourceKind::None:
            return Image(NoSource{});
        case SourceKind::NetworkStream: {
            Stream s{FfmpegInput(stream), Decoder(), Converter(AV_PIX_FMT_RGBA, region, orientation)};
            // Packets go from the input to the decoder and pictures from there to the converter,
            // whose output is the one buf_output() hands out.
            quorvin_core::connect(s.input.chan_output(), s.decoder.chan_input());
            quorvin_core::connect(s.decoder.buf_output(), s.converter.buf_input());
            return Image(std::move(s));
        }
        case SourceKind::WebCam:
            return Image(WebCam{FfmpegCamInput(stream, region, orientation)});
        case SourceKind::StillPicture:
            return Image(SingleImage{SingleImageWorker(file_path(stream), orientation)});
        case SourceKind::VideoFile:
            return Image(LocalVideo{LocalVideoWorker(file_path(stream), region, on_cut, orientation)});
    }
    return std::nullopt;
}

// The reference points into this Image, so it must not be used once the Image is moved or
// destroyed.
quorvin_core::BufOutput<VideoFrame>& Image::buf_output() {
    return std::visit(
        [](auto& s) -> quorvin_core::BufOutput<VideoFrame>& {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Stream>)
                return s.converter.buf_output();
            else if constexpr (std::is_same_v<S, WebCam>)
                return s.cam.buf_output();
            else if constexpr (std::is_same_v<S, NoSource>)
                return s.output;
            else
                return s.worker.buf_output();
        },
        source_);
}

// Callable only on an Image that is being given up, because the workers are moved out and the
// variant is left with emptied ones.
void Image::add_to_supervisor(quorvin_core::Supervisor& supervisor) && {
    std::visit(
        [&](auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Stream>) {
                supervisor.add("ffmpeg_input", std::move(s.input));
                supervisor.add("ffmpeg_decoder", std::move(s.decoder));
                supervisor.add("ffmpeg_converter", std::move(s.converter));
            } else if constexpr (std::is_same_v<S, WebCam>) {
                supervisor.add("ffmpeg_cam_input", std::move(s.cam));
            } else if constexpr (std::is_same_v<S, SingleImage>) {
                supervisor.add("single_image_input", std::move(s.worker));
            } else if constexpr (std::is_same_v<S, LocalVideo>) {
                supervisor.add("local_video_input", std::move(s.worker));
            } else {
                // No worker feeds the idle output, but it stays alive so that its consumers
                // wait for pictures instead of finding a link without a sender.
                struct Idle {
                    quorvin_core::Mutex mutex;
                    std::vector<quorvin_core::BufOutput<VideoFrame>> outputs GUARDED_BY(mutex);
                };
                // Static, so the outputs live until the program ends; the mutex allows calls from
                // several threads.
                static Idle idle;
                quorvin_core::MutexLock lock(idle.mutex);
                idle.outputs.push_back(std::move(s.output));
            }
        },
        source_);
}

}  // namespace quorvin_image::image
