// A camera that shows nothing: the spread of a picture's block brightnesses, and its watch.
#include "quorvin_image/blank.hpp"

#include <atomic>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "quorvin_core/log.hpp"
#include "quorvin_image/stats.hpp"

namespace quorvin_image {

namespace {
// Each block is a run of 16 pixels of one row: as many pixels as 4 x 4 to average a dark
// sensor's noise out, on one cache line of the luma (the measure is bound by the memory's
// latency, not by the sums: 4 rows a block took 4 times as long).
constexpr int COLUMNS = 16, ROWS = 12, BLOCK_WIDTH = 16;

// How to read a picture's brightness at (x, y).
struct Luma {
    const uint8_t* data;
    int stride;
    int step;    // bytes from one pixel's luma to the next
    int offset;  // of the luma in a pixel
    bool rgba;
    int at(int x, int y) const {
        const uint8_t* p = data + ptrdiff_t(y) * stride + ptrdiff_t(x) * step + offset;
        if (!rgba) return p[0];
        return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;  // BT.601's weights, in integers
    }
};

std::optional<Luma> luma_of(const AVFrame* f) {
    if (!f || !f->data[0] || f->width < COLUMNS * BLOCK_WIDTH || f->height < ROWS) return std::nullopt;
    switch (static_cast<AVPixelFormat>(f->format)) {
        case AV_PIX_FMT_YUYV422:
            return Luma{f->data[0], f->linesize[0], 2, 0, false};
        case AV_PIX_FMT_UYVY422:
            return Luma{f->data[0], f->linesize[0], 2, 1, false};
        case AV_PIX_FMT_RGBA:
            return Luma{f->data[0], f->linesize[0], 4, 0, true};
        default:
            break;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    // Planar YUV and NV12: the first plane is the luma, one byte a pixel.
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) ||
        d->comp[0].plane != 0 || d->comp[0].step != 1 || d->comp[0].depth != 8)
        return std::nullopt;
    return Luma{f->data[0], f->linesize[0], 1, 0, false};
}
}  // namespace

std::optional<double> picture_spread(const AVFrame* picture) {
    std::optional<Luma> luma = luma_of(picture);
    if (!luma) return std::nullopt;
    // Every block's line is asked for first, so that the memory serves them side by side.
    for (int r = 0; r < ROWS; ++r) {
        const int y = (2 * r + 1) * picture->height / (2 * ROWS);
        for (int c = 0; c < COLUMNS; ++c)
            __builtin_prefetch(&luma->data[ptrdiff_t(y) * luma->stride +
                                           ptrdiff_t((2 * c + 1) * picture->width / (2 * COLUMNS)) * luma->step]);
    }
    double sum = 0, squares = 0;
    for (int r = 0; r < ROWS; ++r) {
        // Blocks at the middle of 16 x 12 equal parts of the picture.
        const int y = (2 * r + 1) * picture->height / (2 * ROWS);
        for (int c = 0; c < COLUMNS; ++c) {
            const int x0 = (2 * c + 1) * picture->width / (2 * COLUMNS) - BLOCK_WIDTH / 2;
            int block = 0;
            for (int x = 0; x < BLOCK_WIDTH; ++x) block += luma->at(x0 + x, y);
            const double mean = double(block) / BLOCK_WIDTH;
            sum += mean;
            squares += mean * mean;
        }
    }
    constexpr double n = COLUMNS * ROWS;
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

namespace {
std::atomic<int64_t> ALARM_SECONDS{60};
}  // namespace

void BlankWatch::set_alarm(std::chrono::seconds alarm) { ALARM_SECONDS.store(alarm.count(), std::memory_order_relaxed); }

void BlankWatch::picture(std::optional<double> spread, Clock::time_point now) {
    if (!spread) return;
    auto log = quorvin_core::log::get("quorvin_image::blank");
    if (*spread >= BLANK_SPREAD) {
        if (reported_) {
            log->info("The camera shows a picture again after {:.0f} s of nothing",
                      std::chrono::duration<double>(now - *since_).count());
            CAMERA_STATS().blank.store(false, std::memory_order_relaxed);
        }
        since_.reset();
        reported_ = false;
        return;
    }
    if (!since_) since_ = now;
    const auto alarm = std::chrono::seconds(ALARM_SECONDS.load(std::memory_order_relaxed));
    if (!reported_ && now - *since_ >= alarm) {
        reported_ = true;
        CAMERA_STATS().blank.store(true, std::memory_order_relaxed);
        log->warn("The camera has shown nothing for {} s (a uniform picture: a covered lens, the lights off, a "
                  "camera turned to a wall)",
                  alarm.count());
    }
}

}  // namespace quorvin_image
