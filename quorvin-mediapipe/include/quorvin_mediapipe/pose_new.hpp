// MediapipePoseNew: owns the conversation with the external pose detector process.
//
// For each new picture it sends the crop as raw RGBA rows (24-byte little-endian header,
// then H rows of W*4 bytes straight from the picture's memory), reads one answer and
// publishes an optional body. One request in flight; the detector's speed sets the rate.
// Inputs: BufInput<VideoFrame>. Output: BufOutput<optional<MediapipeModel>>.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/data.hpp"
#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_mediapipe::pose_new {

using data::MediapipeModel;
using quorvin_utils::VideoFrame;
using PoseOutput = quorvin_core::BufOutput<std::optional<MediapipeModel>>;
using PoseInput = quorvin_core::BufInput<std::optional<MediapipeModel>>;
using CropProvider = quorvin_utils::Crop (*)();

// Set to ask the detector to forget the person it tracks: the next request carries an
// all-zero picture. Cleared by the worker when it carries the reset out.
std::atomic<bool>& RESET_POSE();

class MediapipePoseNew : public quorvin_core::Worker,
                         public quorvin_core::GetBufInput<VideoFrame>,
                         public quorvin_core::GetBufOutput<std::optional<MediapipeModel>> {
public:
    // `start_delay`: how long the detector is given to load its model before the first request.
    MediapipePoseNew(std::string python, std::string script, CropProvider crop,
                     std::chrono::milliseconds start_delay = std::chrono::seconds(2))
        : python_(std::move(python)), script_(std::move(script)), crop_(crop), start_delay_(start_delay) {}

    quorvin_core::BufInput<VideoFrame>& buf_input() override { return input_; }
    PoseOutput& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    std::string python_;
    std::string script_;
    CropProvider crop_;
    std::chrono::milliseconds start_delay_;
    PoseOutput output_;
    quorvin_core::BufInput<VideoFrame> input_;
};

}  // namespace quorvin_mediapipe::pose_new
