// Pictures scaled down for people to look at.
#include "quorvin_utils/snapshot.hpp"

#include <cstring>
#include <memory>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/jpeg.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace quorvin_utils::snapshot {

std::optional<std::string> Scaler::jpeg(const VideoFrame& frame, const Crop& region, int width, int height,
                                        int quality, Filter filter, const char* what) {
    if (!frame.has_data()) return std::nullopt;
    return jpeg_exact(frame, frame.fit(region), width, height, quality, filter, what);
}

std::optional<std::string> Scaler::jpeg_exact(const VideoFrame& frame, const Crop& c, int width, int height,
                                              int quality, Filter filter, const char* what) {
    const Crop held = frame.held();
    // Both rectangles are in picture coordinates. A crop reaching past the held pixels would make
    // row() address bytes the frame does not have, so it gives nothing instead of being trimmed.
    if (!frame.has_data() || width < 1 || height < 1 || c.width == 0 || c.height == 0 || c.top < held.top ||
        c.left < held.left || c.top + c.height > held.top + held.height || c.left + c.width > held.left + held.width)
        return std::nullopt;
    // Needs no clearing, since either filter writes the whole output. Because the buffers are
    // members, one scaler must not serve two threads at once.
    scaled_.resize(size_t(width) * size_t(height) * 4);
    if (filter == Filter::Nearest)
        nearest(frame, c, width, height);
    else if (!smooth(frame, c, width, height))
        return std::nullopt;
    return jpeg::encode_rgba(scaled_.data(), width, size_t(width) * 4, height, quality, what);
}

void Scaler::nearest(const VideoFrame& frame, const Crop& c, int width, int height) {
    const size_t w = size_t(width), h = size_t(height);
    columns_.resize(w);
    // Byte offsets within a source row, worked out once and reused for each output row. Adding
    // half the crop's width samples near the middle of each step: 100 columns scaled to 4 read
    // columns 12, 37, 62 and 87, and the last stays inside the crop.
    for (size_t x = 0; x < w; ++x) columns_[x] = 4 * ((x * c.width + c.width / 2) / w);
    for (size_t y = 0; y < h; ++y) {
        // Rows are picked by the same rule as the columns.
        const uint8_t* row = frame.row(c.top + (y * c.height + c.height / 2) / h, c.left);
        uint8_t* out = scaled_.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x) std::memcpy(out + 4 * x, row + columns_[x], 4);
    }
}

bool Scaler::smooth(const VideoFrame& frame, const Crop& c, int width, int height) {
    int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
        sws_getContext(w, h, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_RGBA, SWS_GAUSS, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!sws) quorvin_core::fail("Cannot create a scaling context for the snapshot");
    // Packed RGBA has a single plane, so the other three stay null. Starting at the crop's corner
    // while keeping the frame's full stride lets the scaler step over the pixels beside the crop
    // without a copy.
    const uint8_t* src[4] = {frame.row(c.top, c.left), nullptr, nullptr, nullptr};
    int src_stride[4] = {static_cast<int>(frame.stride()), 0, 0, 0};
    uint8_t* dst[4] = {scaled_.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {width * 4, 0, 0, 0};
    sws_scale(sws.get(), src, src_stride, 0, h, dst, dst_stride);
    return true;
}

std::optional<std::string> half_size_jpeg(const VideoFrame& frame) {
    // Must come first: stride() and data() below fail on a picture without pixels.
    if (!frame.has_data()) return std::nullopt;
    const VideoFrame* picture = &frame;
    VideoFrame whole;
    // A window holds only part of the picture, so the whole is converted now. The local `whole`
    // keeps those pixels alive until the encoding is done.
    if (frame.is_window()) {
        whole = frame.whole();
        picture = &whole;
    }
    uint32_t w = picture->width(), h = picture->height();
    // A side of 1 would halve to 0. The other two tests make sure the rows really cover w x h
    // pixels before they are read. Odd sizes round down: 641 x 481 becomes 320 x 240.
    if (w < 2 || h < 2 || picture->stride() < size_t(w) * 4 || picture->data().size() < picture->stride() * h)
        return std::nullopt;
    Scaler scaler;
    // The whole picture, every column: not the region's fitting, which rounds the width down
    // to 16 pixels.
    return scaler.jpeg_exact(*picture, Crop{0, 0, w, h}, static_cast<int>(w / 2), static_cast<int>(h / 2), 50,
                             Filter::Smooth, "the snapshot");
}

}  // namespace quorvin_utils::snapshot
