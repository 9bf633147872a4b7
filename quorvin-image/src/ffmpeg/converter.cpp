// RGBA converter worker.
#include "quorvin_image/ffmpeg/converter.hpp"

#include "quorvin_core/error.hpp"
#include "quorvin_image/stats.hpp"

namespace quorvin_image::ffmpeg {

void Converter::run() {
    Conversion cache;
    for (;;) {
        const quorvin_utils::VideoFrame& frame = input_.recv();
        const AVFrame* picture = frame.ffmpeg();
        if (!picture) quorvin_core::fail("The converter received a frame without an FFmpeg picture");
        AVFramePtr out = convert_picture(picture, format_, SWS_FAST_BILINEAR, cache);
        uint32_t w = static_cast<uint32_t>(out->width), h = static_cast<uint32_t>(out->height);
        output_.send(quorvin_utils::VideoFrame::from_ffmpeg(std::move(out)));
        CAMERA_STATS().picture(w, h);
    }
}

}  // namespace quorvin_image::ffmpeg
