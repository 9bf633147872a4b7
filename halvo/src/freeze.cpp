// The photo freeze worker.
#include "halvo/freeze.hpp"

namespace halvo::activation {

void VideoFrameScreenShot::run() {
    // Frames are immutable once published, so the worker forwards the same shared frame
    // instead of copying its pixels.
    for (;;) {
        std::shared_ptr<const VideoFrame> frame = input_.recv_shared();
        if (freeze_->load(std::memory_order_relaxed)) {
            if (!held_) held_ = frozen_->take();
            if (!held_) held_ = std::move(frame);
            output_.send_shared(held_);
        } else {
            held_.reset();
            frozen_->take();  // a picture handed over for a freeze that has ended
            output_.send_shared(std::move(frame));
        }
    }
}

}  // namespace halvo::activation
