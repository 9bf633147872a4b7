// VideoFrame: the one picture type that travels between workers.
//
// Empty, an owned FFmpeg picture (as the decoding pipeline produces it), or raw packed
// RGBA bytes made by the program (a still picture, a crop). Copies are deep. A frame is
// immutable once sent on a buffered link, so any number of threads may read, copy or crop
// it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quorvin_utils/crop.hpp"

extern "C" {
struct AVFrame;
}

namespace quorvin_utils {

struct AVFrameDeleter {
    void operator()(AVFrame* f) const;
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

// A fresh AVFrame; throws on allocation failure.
AVFramePtr alloc_frame();

class VideoFrame {
public:
    struct Empty {};
    struct Raw {
        uint32_t width = 0;
        uint32_t height = 0;
        size_t stride = 0;
        std::vector<uint8_t> data;
    };

    VideoFrame() = default;
    static VideoFrame from_ffmpeg(AVFramePtr frame);
    static VideoFrame raw(uint32_t width, uint32_t height, size_t stride, std::vector<uint8_t> data);

    VideoFrame(const VideoFrame& other);
    VideoFrame& operator=(const VideoFrame& other);
    VideoFrame(VideoFrame&&) noexcept = default;
    VideoFrame& operator=(VideoFrame&&) noexcept = default;

    bool is_empty() const { return std::holds_alternative<Empty>(v_); }
    bool is_raw() const { return std::holds_alternative<Raw>(v_); }
    // The FFmpeg picture, or nullptr when the frame is not an FFmpeg frame.
    const AVFrame* ffmpeg() const;

    uint32_t width() const;
    uint32_t height() const;
    // True when the frame holds pixel bytes (never fails, unlike data()).
    bool has_data() const;

    // Bytes per row. Fails ("out of bounds") for an FFmpeg picture without planes.
    size_t stride() const;
    // The pixel bytes: stride x height. Fails like stride().
    std::span<const uint8_t> data() const;

    // The crop fitted to the pixel bytes this frame really holds (see Crop::fitted).
    Crop fit(const Crop& c) const;

    // A packed RGBA cut-out. The crop is first fitted to the frame (see Crop::fitted), so
    // the result never holds bytes from outside the picture.
    VideoFrame crop(const Crop& c) const;

private:
    std::variant<Empty, AVFramePtr, Raw> v_;
};

}  // namespace quorvin_utils
