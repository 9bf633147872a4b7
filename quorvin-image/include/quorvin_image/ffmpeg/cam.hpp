// FfmpegCamInput: a Video4Linux2 web camera asked for H.264 at 1920x1080, 20 a second;
// reads, decodes and converts to RGBA in one loop.
#pragma once

#include <functional>
#include <string>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

class Reopener;

// A picture as the camera gives it, made ready for conversion: full-range YUV (YUVJ420P,
// YUVJ422P) relabelled as ordinary YUV. The first one is logged ("First camera frame
// captured. Format {}, resolution {}x{}") under the name it then has.
void take_camera_picture(AVFrame* picture, bool first);

class FfmpegCamInput : public quorvin_core::Worker, public quorvin_core::GetBufOutput<quorvin_utils::VideoFrame> {
public:
    // `stream` is the whole setting ("webcam://dev/video0"); the device is what follows the first ':'.
    explicit FfmpegCamInput(std::string stream, RegionProvider region = nullptr);
    const std::string& device() const { return device_; }
    quorvin_core::BufOutput<quorvin_utils::VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override { run_linux_cam(); }

private:
    [[noreturn]] void run_linux_cam();
    // Converts a decoded picture (the video crop to RGBA) and sends it on.
    void publish(AVFramePtr picture, Conversion& cache);
    // Opens the camera again after a silence; a failure waits for the next try.
    void reopen(Reopener& watch, FormatContextPtr& ctx, CodecContextPtr& decoder,
                const std::function<FormatContextPtr()>& open);
    std::string stream_;
    std::string device_;
    RegionProvider region_;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> output_;
};

}  // namespace quorvin_image::ffmpeg
