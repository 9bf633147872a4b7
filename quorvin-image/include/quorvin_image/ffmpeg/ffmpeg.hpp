// FFmpeg set-up, owning handles for FFmpeg objects, and the decode/convert steps that the
// stream pipeline, the web camera and the video file player share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_image/ffmpeg/orient.hpp"
#include "quorvin_utils/videoframe.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace quorvin_image::ffmpeg {

using quorvin_utils::AVFramePtr;

struct FormatContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AVPacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsDeleter>;

struct BufferPoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }  // freed once every buffer is back
};
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;

// What a converter keeps between pictures: the scaling context, and a pool of output
// buffers, so that the 8 MB of a converted 1080p picture are reused rather than freed and
// allocated 25 times a second (which the allocator answers by holding ever more memory).
// Both are rebuilt when the format or size change.
struct Conversion {
    SwsContextPtr sws;
    BufferPoolPtr pool;
    size_t buffer_size = 0;
    // The turned pictures of a camera on its side (orient.hpp).
    BufferPoolPtr turned;
    size_t turned_size = 0;
};

struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// One opening of a live stream: its number (from 1, one more at each reopening), its video's
// codec parameters (the decoder opens the decoder they name), and how it reads in a log line.
struct Connection {
    uint64_t number = 0;
    CodecParametersPtr video;
    std::string description;  // "hevc 2560x1440, 25/s"
};

// A compressed packet travelling on a channel link, with the opening it came from (none:
// an H.264 stream's) and when it was read from the camera (the decoder tells from it how far
// behind the camera it is). Move-only; clone_value gives each extra receiver its own
// writable bytes.
struct Packet {
    AVPacketPtr p;
    std::shared_ptr<const Connection> from = nullptr;
    std::chrono::steady_clock::time_point read{};
};
Packet clone_value(const Packet& packet);

// A fresh packet; throws on allocation failure.
AVPacketPtr alloc_packet();

// FFmpeg's error with its code, e.g. "-2: No such file or directory".
std::string av_error_text(int err);

// Process-wide set-up: devices, network, FFmpeg's own log level (quiet: none, else errors).
void setup(bool quiet);

// The names of the x86 CPU features whose bits are set, in FFmpeg's table order.
std::string cpu_flags_str(uint32_t flags);

class IoDeadline;

// An input that cannot be opened, with FFmpeg's error code.
class OpenError : public quorvin_core::Error {
public:
    OpenError(const std::string& message, int code) : quorvin_core::Error(message), code_(code) {}
    int code() const { return code_; }
    // True when trying again cannot help: the address names no protocol FFmpeg knows, or
    // its options cannot be parsed. A camera that is away, refuses or says nothing yet is
    // not such a case.
    bool permanent() const;

private:
    int code_;
};

// Opens `url` (optionally with a forced input format) with the given options and reads its
// stream information; throws OpenError with FFmpeg's error (the address without its
// credentials). With a deadline, every blocking call on
// the context (opening, reading) gives up once it has passed. `flags`: the context's flags
// (AVFMT_FLAG_NONBLOCK: a read that has nothing says EAGAIN at once).
using Options = std::vector<std::pair<std::string, std::string>>;
FormatContextPtr open_input(const std::string& url, const AVInputFormat* format, const Options& options,
                            IoDeadline* deadline = nullptr, int flags = 0);

// The index of the video stream of an opened input; throws naming `url` when it has none.
int video_stream(AVFormatContext* ctx, const std::string& url);

// An opened H.264 decoder with default settings (the stream carries its parameter sets).
CodecContextPtr open_h264_decoder();

// An opened decoder for a stream's own codec parameters; throws naming the codec when this
// FFmpeg has no decoder for it. It decodes on the board's cores (at most 4): slice threads,
// which hold no picture back, up to 1920 x 1088; frame threads above, where one core cannot
// keep up with a 4K camera on a slower board (each holds back one picture: 120 ms of a 25/s
// camera with 4; drain_decoder gives them out when the stream pauses).
CodecContextPtr open_decoder(const AVCodecParameters& video);
// The threads a decoder of `width` x `height` pictures is given (see open_decoder).
void set_decoding_threads(AVCodecContext* ctx, int width, int height);
// Whether the decoder holds pictures back (frame threads).
bool holds_pictures_back(const AVCodecContext* ctx);
// Gives out every picture the decoder still holds, then makes it ready for new packets
// (which must begin at a key frame).
void drain_decoder(AVCodecContext* decoder, const std::function<void(AVFramePtr)>& on_picture);
// Whether this FFmpeg can decode the codec of `video`.
bool decodable(const AVCodecParameters& video);
// A stream's video in a few words: codec, size and rate ("hevc 2560x1440, 25/s").
std::string describe_video(const AVStream& stream);

// Relabels full-range YUV as ordinary YUV (the pixel data are not touched). 4:2:2 only
// when `with_422` is set.
void relabel_full_range(AVFrame* frame, bool with_422);

enum class DecodeStatus { Ok, Error, HardwareFailed };

// Sends one packet to the decoder and hands each picture it produces to `on_picture`, in
// memory (a hardware decoder's pictures are brought there). Error: the decoder refused the
// packet or failed while producing a picture; HardwareFailed: a hardware decoder's picture
// could not be brought into memory (open a decoder again: it is a software one now).
DecodeStatus decode_packet(AVCodecContext* decoder, const AVPacket* packet,
                           const std::function<void(AVFramePtr)>& on_picture);

// Converts a picture to `format` at the same size into a picture from the conversion's
// buffer pool (planes aligned to 32 bytes). Throws on failure.
AVFramePtr convert_picture(const AVFrame* src, AVPixelFormat format, int flags, Conversion& conversion);

// The region of the picture the kiosk works with (the video crop), asked once per picture.
using RegionProvider = quorvin_utils::Crop (*)();

// The part of `src` to convert for `wanted`: the region inside the picture, widened to
// multiples of 16 columns and to whole chroma rows, so that its pixels equal the same
// pixels of the whole picture converted. Nothing when the whole picture is to be converted:
// the region covers it, lies outside it, or the pixel format cannot be cut into parts.
std::optional<quorvin_utils::Crop> conversion_window(const AVFrame* src, const quorvin_utils::Crop& wanted);

// Converts a decoded picture for the kiosk: with a region provider, only its window (a
// VideoFrame::window that converts the whole picture on demand), else all of it. With an
// orientation, the picture is the upright one (its size, its region), and only what is used is
// turned: the region on every picture, the whole picture when asked for.
quorvin_utils::VideoFrame convert_for_kiosk(std::shared_ptr<const quorvin_utils::VideoFrame> decoded,
                                           AVPixelFormat format, int flags, Conversion& conversion,
                                           RegionProvider region, const Orientation& orientation = {});

}  // namespace quorvin_image::ffmpeg
