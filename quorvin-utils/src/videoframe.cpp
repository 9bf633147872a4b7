// VideoFrame: deep copies, accessors and cropping.
#include "quorvin_utils/videoframe.hpp"

#include <cstring>

#include "quorvin_core/error.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvin_utils {

// Keeps a picture as nothing, an FFmpeg frame or raw bytes, and lets readers address it in picture
// coordinates even when only a window of it is held. The size accessors answer for the picture,
// while stride and data answer for the held bytes. held ties the two together, and row, fit and
// crop rest on it. Copying duplicates the pixels but shares the immutable window record.
void AVFrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

AVFramePtr alloc_frame() {
    AVFramePtr f(av_frame_alloc());
    if (!f) quorvin_core::fail("av_frame_alloc failed: out of memory");
    return f;
}

VideoFrame VideoFrame::from_ffmpeg(AVFramePtr frame) {
    VideoFrame v;
    v.v_ = std::move(frame);
    return v;
}

VideoFrame VideoFrame::raw(uint32_t width, uint32_t height, size_t stride, std::vector<uint8_t> data) {
    VideoFrame v;
    v.v_ = Raw{width, height, stride, std::move(data)};
    return v;
}

VideoFrame VideoFrame::window(VideoFrame pixels, uint32_t top, uint32_t left, uint32_t picture_width,
                              uint32_t picture_height, std::function<VideoFrame()> whole) {
    // The pixels keep their own size inside; from here on width() and height() report the
    // picture's.
    pixels.window_ = std::make_shared<const Window>(Window{top, left, picture_width, picture_height, std::move(whole)});
    return pixels;
}

// An empty source matches neither branch and leaves the new frame empty.
VideoFrame::VideoFrame(const VideoFrame& other) : window_(other.window_) {
    if (auto* raw = std::get_if<Raw>(&other.v_)) {
        v_ = *raw;
    } else if (auto* f = std::get_if<AVFramePtr>(&other.v_)) {
        const AVFrame* src = f->get();
        AVFramePtr dst = alloc_frame();
        // av_frame_get_buffer sizes the planes from these three fields, so they must be set before
        // it. The copy's row length follows its own alignment, so its stride may differ from the
        // source's.
        dst->format = src->format;
        dst->width = src->width;
        dst->height = src->height;
        int err = av_frame_get_buffer(dst.get(), 32);
        if (err < 0) quorvin_core::fail("Cannot allocate a copy of a video frame");
        err = av_frame_copy(dst.get(), src);
        if (err < 0) quorvin_core::fail("Cannot copy a video frame");
        // Timestamps and other metadata are not part of av_frame_copy and need this call.
        av_frame_copy_props(dst.get(), src);
        v_ = std::move(dst);
    }
}

VideoFrame& VideoFrame::operator=(const VideoFrame& other) {
    // The copy is finished before it is moved in, so a failed allocation leaves this frame as it
    // was.
    if (this != &other) *this = VideoFrame(other);
    return *this;
}

const AVFrame* VideoFrame::ffmpeg() const {
    auto* f = std::get_if<AVFramePtr>(&v_);
    return f ? f->get() : nullptr;
}

uint32_t VideoFrame::width() const {
    if (window_) return window_->picture_width;
    return pixel_width();
}

uint32_t VideoFrame::height() const {
    if (window_) return window_->picture_height;
    return pixel_height();
}

uint32_t VideoFrame::pixel_width() const {
    if (auto* raw = std::get_if<Raw>(&v_)) return raw->width;
    if (auto* f = std::get_if<AVFramePtr>(&v_)) return static_cast<uint32_t>((*f)->width);
    return 0;
}

uint32_t VideoFrame::pixel_height() const {
    if (auto* raw = std::get_if<Raw>(&v_)) return raw->height;
    if (auto* f = std::get_if<AVFramePtr>(&v_)) return static_cast<uint32_t>((*f)->height);
    return 0;
}

bool VideoFrame::has_data() const {
    if (auto* raw = std::get_if<Raw>(&v_)) return !raw->data.empty();
    // FFmpeg allows a negative linesize for bottom-up pictures; such a frame counts as having no
    // data, and stride() throws for it.
    if (auto* f = std::get_if<AVFramePtr>(&v_)) return (*f)->data[0] && (*f)->linesize[0] > 0 && (*f)->height > 0;
    return false;
}

size_t VideoFrame::stride() const {
    if (auto* raw = std::get_if<Raw>(&v_)) return raw->stride;
    if (auto* f = std::get_if<AVFramePtr>(&v_)) {
        if ((*f)->linesize[0] <= 0 || !(*f)->data[0]) quorvin_core::fail("out of bounds");
        return static_cast<size_t>((*f)->linesize[0]);
    }
    return 0;
}

std::span<const uint8_t> VideoFrame::data() const {
    if (auto* raw = std::get_if<Raw>(&v_)) return raw->data;
    if (auto* f = std::get_if<AVFramePtr>(&v_)) {
        size_t s = stride();
        return {(*f)->data[0], s * static_cast<size_t>((*f)->height)};
    }
    return {};
}

Crop VideoFrame::held() const {
    // Asking has_data() first keeps this from throwing where stride() would, and a stride of 0
    // never reaches the division. A raw 640 x 480 frame with stride 2560 but only 1,024,000 bytes
    // holds 400 rows.
    size_t s = has_data() ? stride() : 0;
    // Rows the pixel bytes really hold (a Raw frame may carry fewer bytes than it claims).
    size_t rows = s ? std::min<size_t>(pixel_height(), data().size() / s) : 0;
    size_t cols = std::min<size_t>(pixel_width(), s / 4);
    if (window_) return Crop{window_->top, window_->left, cols, rows};
    return Crop{0, 0, cols, rows};
}

const uint8_t* VideoFrame::row(size_t r, size_t col) const {
    Crop h = held();
    if (r < h.top || r >= h.top + h.height || col < h.left || col > h.left + h.width)
        quorvin_core::fail("out of bounds");
    // For a window at top 100, left 200 with stride 2560, row 102 and column 210 give 2 * 2560 + 4
    // * 10 = 5160 bytes.
    return data().data() + (r - h.top) * stride() + 4 * (col - h.left);
}

VideoFrame VideoFrame::whole() const {
    if (window_ && window_->whole) return window_->whole();
    return *this;
}

Crop VideoFrame::fit(const Crop& c) const {
    Crop h = held();
    // The crop within the held pixels, in their own coordinates, fitted, then put back.
    Crop local = c;
    // With held pixels from row 100, a crop at top 80 of height 50 loses 20 rows and becomes local
    // top 0, height 30. Capping at the crop's own height stops the unsigned subtraction below from
    // wrapping when the crop ends above the window.
    size_t above = std::min(c.top < h.top ? h.top - c.top : 0, c.height);
    size_t aside = std::min(c.left < h.left ? h.left - c.left : 0, c.width);
    local.top = c.top < h.top ? 0 : c.top - h.top;
    local.left = c.left < h.left ? 0 : c.left - h.left;
    local.height = c.height - above;
    local.width = c.width - aside;
    // The limits are the held size, not the picture's, so the offsets may be added back only
    // afterwards.
    Crop f = local.fitted(h.width, h.height);
    f.top += h.top;
    f.left += h.left;
    return f;
}

VideoFrame VideoFrame::crop(const Crop& requested) const {
    Crop c = fit(requested);
    if (c.height == 0) {
        // Clearing the low four bits rounds down to a multiple of 16: a requested 100 gives width
        // 96 and stride 384, with no rows.
        size_t w = requested.width & ~size_t{15};
        return raw(static_cast<uint32_t>(w), 0, 4 * w, {});
    }
    // Narrower than 16 pixels: the width rounds down to nothing and no row is copied.
    if (c.width == 0) return raw(0, static_cast<uint32_t>(c.height), 0, {});
    size_t rowbytes = 4 * c.width;
    std::vector<uint8_t> out(rowbytes * c.height);
    for (size_t r = 0; r < c.height; ++r) {
        // Rows are copied one by one because the source stride may include padding, which the
        // packed result leaves out. The result is no window: its own top left is (0, 0).
        std::memcpy(out.data() + r * rowbytes, row(c.top + r, c.left), rowbytes);
    }
    return raw(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), rowbytes, std::move(out));
}

}  // namespace quorvin_utils
