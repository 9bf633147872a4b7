// VideoFrame: the one picture type that travels between workers.
//
// Empty, an owned FFmpeg picture (as the decoding pipeline produces it), or raw packed
// RGBA bytes made by the program (a still picture, a crop). Copies are deep. A frame is
// immutable once sent on a buffered link, so any number of threads may read, copy or crop
// it at once.
//
// A frame may hold only a window of its picture: the camera's converter turns only the
// region the kiosk uses into RGBA. width() and height() are then the whole picture's, the
// pixel bytes (data(), stride()) are the window's, held() says where the window lies, and
// every reader addresses pixels in picture coordinates through fit() and row(). whole()
// converts the whole picture on demand (the operator's snapshot, the picture a photo
// keeps); the debug window draws the held pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // `pixels` as the window at (top, left) of a picture of picture_width x picture_height;
    // `whole` converts the whole picture when something asks for it.
    static VideoFrame window(VideoFrame pixels, uint32_t top, uint32_t left, uint32_t picture_width,
                             uint32_t picture_height, std::function<VideoFrame()> whole);

    VideoFrame(const VideoFrame& other);
    VideoFrame& operator=(const VideoFrame& other);
    VideoFrame(VideoFrame&&) noexcept = default;
    VideoFrame& operator=(VideoFrame&&) noexcept = default;

    bool is_empty() const { return std::holds_alternative<Empty>(v_); }
    bool is_raw() const { return std::holds_alternative<Raw>(v_); }
    // The FFmpeg picture, or nullptr when the frame is not an FFmpeg frame.
    const AVFrame* ffmpeg() const;

    // The picture's size (for a window: the whole picture's, not the window's).
    uint32_t width() const;
    uint32_t height() const;
    // True when the frame holds pixel bytes (never fails, unlike data()).
    bool has_data() const;

    // Bytes per row of the held pixels. Fails ("out of bounds") for an FFmpeg picture without planes.
    size_t stride() const;
    // The held pixel bytes: stride x rows held. Fails like stride().
    std::span<const uint8_t> data() const;

    // Where the held pixels lie in the picture (the whole picture unless it is a window).
    Crop held() const;
    bool is_window() const { return window_ != nullptr; }
    // The first byte of picture row `row` at column `col`; both inside held().
    const uint8_t* row(size_t row, size_t col = 0) const;
    // The whole picture as RGBA: converted now for a window, a copy otherwise.
    VideoFrame whole() const;

    // The crop fitted to the pixel bytes this frame really holds (see Crop::fitted), in
    // picture coordinates.
    Crop fit(const Crop& c) const;

    // A packed RGBA cut-out. The crop is first fitted to the frame (see Crop::fitted), so
    // the result never holds bytes from outside the picture.
    VideoFrame crop(const Crop& c) const;

private:
    struct Window {
        uint32_t top, left, picture_width, picture_height;
        std::function<VideoFrame()> whole;
    };
    // The held pixels' own size.
    uint32_t pixel_width() const;
    uint32_t pixel_height() const;

    std::variant<Empty, AVFramePtr, Raw> v_;
    std::shared_ptr<const Window> window_;  // immutable, shared by copies
};

}  // namespace quorvin_utils
