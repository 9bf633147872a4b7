// The photo freeze (VideoFrameScreenShot): the front-end's video held on the photo's
// picture while the freeze flag is set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace halvo::activation {

using quorvin_utils::VideoFrame;

// The picture a photo keeps, handed by the main loop to the freeze before it sets the flag,
// so that the front-end is shown the very picture the visitor's photo is made of.
class FrozenPicture {
public:
    void set(std::shared_ptr<const VideoFrame> picture) {
        std::lock_guard lock(mutex_);
        picture_ = std::move(picture);
    }
    // The picture handed over (once), or nothing.
    std::shared_ptr<const VideoFrame> take() {
        std::lock_guard lock(mutex_);
        return std::move(picture_);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const VideoFrame> picture_;
};

// Sends one frame per frame received: the live frame, or while the freeze flag is set the
// picture handed to frozen_picture() before it was set (the photo's), else the first frame
// that arrived after it was set.
class VideoFrameScreenShot : public quorvin_core::Worker {
public:
    VideoFrameScreenShot()
        : freeze_(std::make_shared<std::atomic<bool>>(false)), frozen_(std::make_shared<FrozenPicture>()) {}
    quorvin_core::BufInput<VideoFrame>& input() { return input_; }
    quorvin_core::BufOutput<VideoFrame>& output() { return output_; }
    std::shared_ptr<std::atomic<bool>> freeze_flag() const { return freeze_; }
    std::shared_ptr<FrozenPicture> frozen_picture() const { return frozen_; }
    [[noreturn]] void run() override;

private:
    quorvin_core::BufInput<VideoFrame> input_;
    quorvin_core::BufOutput<VideoFrame> output_;
    std::shared_ptr<std::atomic<bool>> freeze_;
    std::shared_ptr<FrozenPicture> frozen_;
    std::shared_ptr<const VideoFrame> held_;
};

}  // namespace halvo::activation
