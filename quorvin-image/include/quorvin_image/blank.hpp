// A camera that shows nothing: a lens cap or a hand over the lens, a black picture, the
// lights off, a camera turned to a white wall. Pictures still come, 25 a second, so nothing
// else notices.
//
// Each picture of a camera source is measured on a small sample: the brightness of 16 x 12
// small blocks spread over the picture, each the mean of up to 64 pixels of a row (so that a
// sensor's noise, even at full gain, averages out), how far those brightnesses spread (their
// standard deviation, 0 to 255), and their mean. A picture whose spread stays under
// BLANK_SPREAD is uniform. A dark uniform picture shows nothing (a lens cap, a hand over the
// lens, the lights off); a camera whose pictures show nothing for `camera_alarm_seconds` (60
// by default) is reported: one warning when it starts, one line when it ends,
// halvo_camera_blank, the health report. A bright uniform picture is an empty booth (a plain,
// evenly lit backdrop, or a camera turned to a wall): one INFO line after the same time, no
// alarm. The measure reads up to 12,288 pixels in 192 runs of one row (bench/convert_bench),
// at most 5 times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

extern "C" {
struct AVFrame;
}

namespace quorvin_image {

// Below this spread of block brightnesses a picture is blank. Measured on 1080p pictures: a
// black one 0; a capped lens's dark noise 1.8 (FFmpeg's noise filter at strength 12) to 3.8
// (strength 30); a white wall with noise 3.2; a hand over the lens, dim, with the lens's
// vignetting, 7.9; against a photograph of a person 42 (dimmed, 35), colour bars 72.
inline constexpr double BLANK_SPREAD = 10.0;
// A uniform picture whose mean brightness is below this shows nothing; at or above it, it is
// an even, bright scene (a booth's backdrop). Limited-range black is 16; a capped lens at full
// gain about 30; a grey backdrop 128.
inline constexpr double DARK_MEAN = 64.0;

// A picture's block brightnesses: how far they spread, and their mean (its luma).
struct PictureMeasure {
    double spread = 0, mean = 0;
};
// The measure of a picture (planar YUV, NV12, YUYV, or RGBA), or nothing for a format it
// cannot read.
std::optional<PictureMeasure> picture_measure(const AVFrame* picture);
// Its spread alone.
std::optional<double> picture_spread(const AVFrame* picture);

// Follows a camera's pictures; thread-compatible (one source writes it).
class BlankWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How long blank pictures last before they are reported (camera_alarm_seconds), for every
    // watch of the process; 60 s until set.
    static void set_alarm(std::chrono::seconds alarm);
    // Pictures are measured at most every MEASURE_PERIOD (5 a second: a 25/s camera pays a
    // fifth of the measure a picture); true when the picture of `now` is to be measured.
    static constexpr auto MEASURE_PERIOD = std::chrono::milliseconds(200);
    bool due(Clock::time_point now = Clock::now()) {
        if (measured_ && now - *measured_ < MEASURE_PERIOD) return false;
        measured_ = now;
        return true;
    }
    // One picture's measure (or nothing: not measured), at `now`.
    void picture(std::optional<PictureMeasure> measure, Clock::time_point now = Clock::now());
    // A picture's spread alone: a uniform one counts as dark.
    void picture(std::optional<double> spread, Clock::time_point now = Clock::now()) {
        picture(spread ? std::optional(PictureMeasure{*spread, 0.0}) : std::nullopt, now);
    }
    bool blank() const { return reported_; }
    // True while an even, bright picture has lasted the alarm's time (an empty booth).
    bool even() const { return even_reported_; }

private:
    std::optional<Clock::time_point> since_;       // the first blank picture of this stretch
    std::optional<Clock::time_point> even_since_;  // the first even, bright one
    std::optional<Clock::time_point> measured_;    // the last picture measured
    bool reported_ = false, even_reported_ = false;
};

}  // namespace quorvin_image
