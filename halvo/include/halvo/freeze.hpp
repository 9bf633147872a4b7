// The photo freeze (VideoFrameScreenShot): the front-end's video held on the photo's
// picture while the freeze flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace halvo::freeze {

using quorvin_utils::VideoFrame;

// The picture a photo keeps, handed by the main loop to the freeze before it sets the flag,
// so that the front-end is shown the very picture the visitor's photo is made of. Each
// hand-over has a number of its own: the freeze worker holds a picture until a newer one is
// handed, even when no frame came between two hand-overs (a retake), and a picture handed
// while the worker was busy with a live frame is still the one it freezes on.
class FrozenPicture {
public:
    struct Handed {
        uint64_t number = 0;  // 0: nothing handed yet
        std::shared_ptr<const VideoFrame> picture;
    };
    void hand(std::shared_ptr<const VideoFrame> picture) {
        quorvin_core::MutexLock lock(mutex_);
        handed_.picture = std::move(picture);
        ++handed_.number;
    }
    // Lets go of the last picture (the freeze has ended); the next hand-over is new.
    void clear() {
        quorvin_core::MutexLock lock(mutex_);
        handed_.picture.reset();
        ++handed_.number;
    }
    Handed handed() const {
        quorvin_core::MutexLock lock(mutex_);
        return handed_;
    }

private:
    mutable quorvin_core::Mutex mutex_;
    Handed handed_ GUARDED_BY(mutex_);
};

// Sends one frame per frame received: the live frame, or while the freeze flag is set the
// picture last handed to frozen_picture() before it was set (the photo's), else the first
// frame that arrived after it was set. The main loop hands the picture over before it sets
// the flag (release); the worker reads the flag (acquire) and then the hand-over.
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
    uint64_t held_number_ = 0;  // the hand-over held_ came from
};

}  // namespace halvo::freeze
