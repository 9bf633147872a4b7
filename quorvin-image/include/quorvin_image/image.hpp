// The video source: chosen once at start-up from the `stream` setting.
//
// Whatever the source, its pictures leave through one BufOutput<VideoFrame>, which
// consumers connect to before the source is added to the supervisor.
#pragma once

#include <chrono>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/supervisor.hpp"
#include "quorvin_image/ffmpeg/cam.hpp"
#include "quorvin_image/ffmpeg/converter.hpp"
#include "quorvin_image/ffmpeg/decoder.hpp"
#include "quorvin_image/ffmpeg/input.hpp"

namespace quorvin_image::image {

using quorvin_utils::VideoFrame;

// Repeats one still picture (a packed RGBA Raw frame) every 200 ms. The picture is decoded
// once and shared, never copied.
// Paces a source on a clock: each picture has its slot, one interval after the one
// before. A late picture does not shift the slots after it; after a stall longer than a
// slot the schedule starts again from now, rather than sending a burst to catch up.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit Pacer(Clock::duration interval) : interval_(interval) {}
    // When the next picture is due, asked at `now` (the first is due at once).
    Clock::time_point next(Clock::time_point now);

private:
    Clock::duration interval_;
    bool started_ = false;
    Clock::time_point slot_{};
};

class SingleImageWorker : public quorvin_core::Worker, public quorvin_core::GetBufOutput<VideoFrame> {
public:
    // Reads and decodes the JPEG file, turned upright; throws naming the file.
    explicit SingleImageWorker(const std::filesystem::path& path, ffmpeg::Orientation orientation = {});
    const VideoFrame& frame() const { return *frame_; }
    quorvin_core::BufOutput<VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    std::shared_ptr<const VideoFrame> frame_;
    quorvin_core::BufOutput<VideoFrame> output_;
};

// Called when a looped clip starts again from its first picture: a cut, where what comes next
// is not what was seen last (a plain function, as the region's provider is).
using CutHandler = void (*)();

// Plays a video file in a loop, paced by its average frame rate.
class LocalVideoWorker : public quorvin_core::Worker, public quorvin_core::GetBufOutput<VideoFrame> {
public:
    explicit LocalVideoWorker(std::filesystem::path path, ffmpeg::RegionProvider region = nullptr,
                              CutHandler on_cut = nullptr, ffmpeg::Orientation orientation = {})
        : path_(std::move(path)), region_(region), on_cut_(on_cut), orientation_(orientation) {}
    quorvin_core::BufOutput<VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    std::filesystem::path path_;
    ffmpeg::RegionProvider region_;
    CutHandler on_cut_;
    ffmpeg::Orientation orientation_;
    quorvin_core::BufOutput<VideoFrame> output_;
};

// The kinds of source a `stream` setting can name.
enum class SourceKind { None, NetworkStream, WebCam, StillPicture, VideoFile };

// The kind of source `stream` names (blank: None), or nothing when it names no supported
// source. A still picture or video file is at file_path(stream).
std::optional<SourceKind> classify(const std::string& stream);
std::string file_path(const std::string& stream);
const char* kind_name(SourceKind kind);

// Picture interval in whole milliseconds for an average frame rate num/den, or nothing
// when the rate is unusable (numerator 0 or negative).
std::optional<int32_t> picture_interval_ms(int num, int den);

class Image : public quorvin_core::WorkerGroup, public quorvin_core::GetBufOutput<VideoFrame> {
public:
    struct Stream {
        ffmpeg::FfmpegInput input;
        ffmpeg::Decoder decoder;
        ffmpeg::Converter converter;
    };
    struct WebCam {
        ffmpeg::FfmpegCamInput cam;
    };
    struct SingleImage {
        SingleImageWorker worker;
    };
    struct LocalVideo {
        LocalVideoWorker worker;
    };
    struct NoSource {
        quorvin_core::BufOutput<VideoFrame> output;
    };
    using Source = std::variant<Stream, WebCam, SingleImage, LocalVideo, NoSource>;

    // The source named by `stream`, or nothing when the text names no supported source.
    // Throws when a still picture cannot be read or decoded.
    // `region`: the part of each picture the kiosk uses, which the camera's converters turn
    // into RGBA alone (nullptr: whole pictures). `on_cut`: called at each loop of a video file.
    // `orientation`: how the camera's pictures are turned upright (orient.hpp).
    static std::optional<Image> create(const std::string& stream, ffmpeg::RegionProvider region = nullptr,
                                       CutHandler on_cut = nullptr, ffmpeg::Orientation orientation = {});

    quorvin_core::BufOutput<VideoFrame>& buf_output() override;
    void add_to_supervisor(quorvin_core::Supervisor& supervisor) && override;
    const Source& source() const { return source_; }

private:
    explicit Image(Source s) : source_(std::move(s)) {}
    Source source_;
};

}  // namespace quorvin_image::image
