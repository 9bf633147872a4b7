// A camera that shows nothing: the spread of a picture's block brightnesses, and its watch.
#include "quorvin_image/blank.hpp"

#include <algorithm>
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
// Each block is a run of pixels of one row, up to 64 (four cache lines read in a row, which
// the memory serves as one stream: 4 rows a block took 4 times as long), at least 16: enough
// to average a sensor's noise out, even at full gain.
constexpr int COLUMNS = 16, ROWS = 12, BLOCK_WIDTH = 16, WIDEST_BLOCK = 64;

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
    std::optional<PictureMeasure> m = picture_measure(picture);
    if (!m) return std::nullopt;
    return m->spread;
}

std::optional<PictureMeasure> picture_measure(const AVFrame* picture) {
    std::optional<Luma> luma = luma_of(picture);
    if (!luma) return std::nullopt;
    // As wide as a block can be with the blocks apart: a sixteenth of the picture, in runs of 16.
    const int width = std::clamp(picture->width / COLUMNS / BLOCK_WIDTH * BLOCK_WIDTH, BLOCK_WIDTH, WIDEST_BLOCK);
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
            const int x0 = std::max(0, (2 * c + 1) * picture->width / (2 * COLUMNS) - width / 2);
            int block = 0;
            for (int x = 0; x < width; ++x) block += luma->at(x0 + x, y);
            const double mean = double(block) / width;
            sum += mean;
            squares += mean * mean;
        }
    }
    constexpr double n = COLUMNS * ROWS;
    const double mean = sum / n;
    return PictureMeasure{std::sqrt(std::max(0.0, squares / n - mean * mean)), mean};
}

namespace {
std::atomic<int64_t> ALARM_SECONDS{60};
}  // namespace

void BlankWatch::set_alarm(std::chrono::seconds alarm) { ALARM_SECONDS.store(alarm.count(), std::memory_order_relaxed); }

void BlankWatch::picture(std::optional<PictureMeasure> measure, Clock::time_point now) {
    if (!measure) return;
    auto log = quorvin_core::log::get("quorvin_image::blank");
    const auto alarm = std::chrono::seconds(ALARM_SECONDS.load(std::memory_order_relaxed));
    // An even, bright picture: an empty booth's backdrop, said once, never an alarm.
    const bool even = measure->spread < BLANK_SPREAD && measure->mean >= DARK_MEAN;
    if (!even) {
        if (even_reported_) log->info("The camera shows something besides its even, bright picture again");
        even_since_.reset();
        even_reported_ = false;
    } else {
        if (!even_since_) even_since_ = now;
        if (!even_reported_ && now - *even_since_ >= alarm) {
            even_reported_ = true;
            log->info("The camera has shown an even, bright picture for {} s (an empty booth's backdrop, or a camera "
                      "turned to a wall): not counted as blank",
                      alarm.count());
        }
    }
    const double spread = even ? BLANK_SPREAD : measure->spread;  // bright and even is no blank
    if (spread >= BLANK_SPREAD) {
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
    if (!reported_ && now - *since_ >= alarm) {
        reported_ = true;
        CAMERA_STATS().blank.store(true, std::memory_order_relaxed);
        log->warn("The camera has shown nothing for {} s (a uniform picture: a covered lens, the lights off, a "
                  "camera turned to a wall)",
                  alarm.count());
    }
}

}  // namespace quorvin_image
