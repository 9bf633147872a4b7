// The photo freeze worker.
#include "halvo/freeze.hpp"

namespace halvo::freeze {

void VideoFrameScreenShot::run() {
    // Frames are immutable once published, so the worker forwards the same shared frame
    // instead of copying its pixels.
    for (;;) {
        std::shared_ptr<const VideoFrame> frame = input_.recv_shared();
        if (freeze_->load(std::memory_order_acquire)) {
            FrozenPicture::Handed handed = frozen_->handed();
            if (handed.number != held_number_ && handed.picture) {
                held_ = std::move(handed.picture);  // the photo's picture, also for a retake
                held_number_ = handed.number;
            }
            if (!held_) held_ = std::move(frame);  // nothing handed: the first frame of the freeze
            output_.send_shared(held_);
        } else {
            held_.reset();
            output_.send_shared(std::move(frame));
        }
    }
}

}  // namespace halvo::freeze
