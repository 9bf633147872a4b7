// Converter: takes the newest decoded picture and converts it to RGBA at the same size:
// with a region provider only the kiosk's region (a window of the picture; the whole
// picture is converted when something asks for it). The scaling context is kept while
// format and size stay the same.
#pragma once

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

class Converter : public quorvin_core::Worker,
                  public quorvin_core::GetBufInput<quorvin_utils::VideoFrame>,
                  public quorvin_core::GetBufOutput<quorvin_utils::VideoFrame> {
public:
    explicit Converter(AVPixelFormat format = AV_PIX_FMT_RGBA, RegionProvider region = nullptr,
                       Orientation orientation = {})
        : format_(format), region_(region), orientation_(orientation) {}
    quorvin_core::BufInput<quorvin_utils::VideoFrame>& buf_input() override { return input_; }
    quorvin_core::BufOutput<quorvin_utils::VideoFrame>& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    quorvin_core::BufInput<quorvin_utils::VideoFrame> input_;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> output_;
    AVPixelFormat format_;
    RegionProvider region_;
    Orientation orientation_;  // the camera's pictures turned upright
};

}  // namespace quorvin_image::ffmpeg
