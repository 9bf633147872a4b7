// RGBA converter worker.
#include "quorvin_image/ffmpeg/converter.hpp"

#include "quorvin_core/error.hpp"
#include "quorvin_image/stats.hpp"

namespace quorvin_image::ffmpeg {

void Converter::run() {
    // Lives outside the loop, so each picture is converted with the state the one before it left.
    Conversion cache;
    for (;;) {
        std::shared_ptr<const quorvin_utils::VideoFrame> decoded = input_.recv_shared();
        quorvin_utils::VideoFrame out = convert_for_kiosk(std::move(decoded), format_, SWS_FAST_BILINEAR, cache, region_,
                                                          orientation_);
        // The size is taken before the send, since the move gives the picture away and the
        // counters below still need it.
        uint32_t w = out.width(), h = out.height();
        output_.send(std::move(out));
        CAMERA_STATS().picture(w, h);
    }
}

}  // namespace quorvin_image::ffmpeg
