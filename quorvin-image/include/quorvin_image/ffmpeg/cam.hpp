// FfmpegCamInput: a Video4Linux2 web camera, asked for the mode it offers that the kiosk takes
// (webcam.hpp: H.264 at 1920x1080 where offered, else MJPEG, else raw pictures; or the
// setting's own); reads without blocking, decodes and converts to RGBA in one loop; a camera
// that goes silent is reopened like a network stream.
#pragma once

#include <functional>
#include <string>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_image/ffmpeg/webcam.hpp"

namespace quorvin_image::ffmpeg {

class IoDeadline;
class Reopener;

// A picture as the camera gives it, made ready for conversion: with `relabel` (an H.264
// camera's), full-range YUV (YUVJ420P, YUVJ422P) relabelled as ordinary YUV; an MJPEG
// camera's keeps its full range. The first one is logged ("First camera frame captured.
// Format {}, resolution {}x{}") under the name it then has.
void take_camera_picture(AVFrame* picture, bool first, bool relabel = true);

class FfmpegCamInput : public quorvin_core::Worker, public quorvin_core::GetBufOutput<quorvin_utils::VideoFrame> {
public:
    // `stream` is the whole setting ("webcam://dev/video0", "webcam://dev/video0?format=mjpeg");
    // the device is what follows the first ':', up to a '?'. Throws naming what cannot be read
    // of the mode after the '?'.
    explicit FfmpegCamInput(std::string stream, RegionProvider region = nullptr, Orientation orientation = {});
    const std::string& device() const { return device_; }
    quorvin_core::BufOutput<quorvin_utils::VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override { run_linux_cam(); }

private:
    [[noreturn]] void run_linux_cam();
    // Converts a decoded picture (the video crop to RGBA) and sends it on.
    void publish(AVFramePtr picture, Conversion& cache);
    // Asks the camera for its modes, takes one (logged when it differs from `chosen`, the one
    // taken last) and opens it; throws OpenError when the camera cannot be opened.
    FormatContextPtr open(IoDeadline& deadline, std::string& chosen);
    std::string stream_;
    std::string opened_;     // the mode the camera gave, as last logged
    double opened_rate_ = 0; // the rate of the last opening, as the driver took it
    WebcamSetting setting_;
    std::string device_;
    RegionProvider region_;
    Orientation orientation_;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> output_;
};

}  // namespace quorvin_image::ffmpeg
