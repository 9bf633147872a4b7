// MediapipePoseNew: owns the conversation with the external pose detector process.
//
// For each new picture it sends the crop as raw RGBA rows (24-byte little-endian header,
// then H rows of W*4 bytes straight from the picture's memory), reads one answer and
// publishes an optional body. One request in flight; the detector's speed sets the rate.
// A detector that exits (also while it loads), breaks the protocol, does not answer its
// first request within its start-up allowance or a later one within ANSWER_TIMEOUT ends
// the worker (and so the process, status 1); the child is killed, never left behind.
// Inputs: BufInput<VideoFrame>. Output: BufOutput<optional<MediapipeModel>>.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/expected.hpp"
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

// A detector that has not answered a request this long after it was sent counts as gone
// (the real model answers in about 35 ms).
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{5};
// How long a detector may take from its start to its first answer: it loads its model
// first, which takes seconds on a small or cold kiosk (halvo.toml: detector_start_seconds).
inline constexpr std::chrono::seconds START_ALLOWANCE{60};
// The longest landmark payload accepted: 33 landmarks take about 1 KB.
inline constexpr uint32_t MAX_PAYLOAD_BYTES = 1u << 20;

// Where a detector answer's bytes come from: the detector's pipe, or memory in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly `n` bytes into `out`, or the reason there are none (end of stream, an I/O
    // error, a time-out).
    virtual quorvin_core::Expected<> read_exact(uint8_t* out, size_t n) = 0;
};

// Reads one answer: "found" (u32); when it is not 0, five u32 fields (unused, top, left,
// width, height), the payload length (u32) and the payload, a landmark list. Nothing found
// gives nothing; a payload that does not decode gives a record without landmarks. Throws
// when the answer is cut short or announces more than MAX_PAYLOAD_BYTES. `payload` is
// scratch space reused between calls.
std::optional<mediapipe::MediapipeData> read_answer(ByteSource& source, std::vector<uint8_t>& payload);

class MediapipePoseNew : public quorvin_core::Worker,
                         public quorvin_core::GetBufInput<VideoFrame>,
                         public quorvin_core::GetBufOutput<std::optional<MediapipeModel>> {
public:
    // `start_allowance`: how long after its start the detector may take to answer its first
    // request (see START_ALLOWANCE; never less than `answer_timeout` after the request). The
    // first request is written as soon as a picture comes. `answer_timeout`: see ANSWER_TIMEOUT.
    MediapipePoseNew(std::string python, std::string script, CropProvider crop,
                     std::chrono::milliseconds start_allowance = START_ALLOWANCE,
                     std::chrono::milliseconds answer_timeout = ANSWER_TIMEOUT)
        : python_(std::move(python)),
          script_(std::move(script)),
          crop_(crop),
          start_allowance_(start_allowance),
          answer_timeout_(answer_timeout) {}

    quorvin_core::BufInput<VideoFrame>& buf_input() override { return input_; }
    PoseOutput& buf_output() override { return output_; }
    [[noreturn]] void run() override;

private:
    std::string python_;
    std::string script_;
    CropProvider crop_;
    std::chrono::milliseconds start_allowance_;
    std::chrono::milliseconds answer_timeout_;
    PoseOutput output_;
    quorvin_core::BufInput<VideoFrame> input_;
};

}  // namespace quorvin_mediapipe::pose_new
