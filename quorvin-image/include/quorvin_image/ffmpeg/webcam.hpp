// What a web camera offers and which of it the kiosk takes.
//
// A web camera says which pictures it can send: formats (H.264, MJPEG, raw YUYV or NV12),
// each at some sizes, each size at some rates. The kiosk asks for H.264 at 1920 x 1080 when
// the camera offers it (as it always has); otherwise MJPEG at the largest size up to 1920 x
// 1080 that gives at least 15 pictures a second; otherwise a raw format at the largest such
// size; at 20 pictures a second where the size offers it, else the nearest offered rate above
// 20, else the fastest that is at least 15 (a size whose rates are not listed, as libcamera's
// V4L2 layer answers, is asked for 20). A camera without H.264 (the current Logitech C920 and most UVC cameras
// offer MJPEG and YUYV only) is thus read as MJPEG, not refused. A stream setting can name
// the mode itself: webcam://dev/video0?format=mjpeg&size=1280x720&rate=30, taken as written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin_image::ffmpeg {

// One format and size a camera offers, with its rates (pictures a second).
struct WebcamMode {
    std::string format;  // FFmpeg's input_format name: "h264", "mjpeg", "yuyv422", "nv12", ...
    uint32_t width = 0, height = 0;
    std::vector<double> rates;
    bool operator==(const WebcamMode&) const = default;
};

// The mode the kiosk asks the camera for, and why.
struct WebcamChoice {
    std::string format;
    uint32_t width = 0, height = 0;
    double rate = 0;
    std::string reason;  // "the camera offers no H.264"
    bool operator==(const WebcamChoice&) const = default;
};

// A `webcam://` stream setting: the device path (everything after the scheme's first ':',
// up to a '?'), and the mode written after the '?', if any.
struct WebcamSetting {
    std::string device;
    std::optional<std::string> format;
    std::optional<uint32_t> width, height;
    std::optional<double> rate;
};

// Reads a setting; throws naming the part that cannot be read (an unknown key, a size that
// is not WxH, a rate that is no number).
WebcamSetting parse_webcam_setting(const std::string& stream);

// The modes the camera at `device` offers (VIDIOC_ENUM_FMT, _FRAMESIZES, _FRAMEINTERVALS);
// throws naming the device when it cannot be opened or is no video capture device.
std::vector<WebcamMode> query_webcam_modes(const std::string& device);

// The mode to ask for: the setting's own when it names one, else the rule above over the
// offered modes (nothing when the camera offers none the kiosk can read).
std::optional<WebcamChoice> choose_webcam_mode(const std::vector<WebcamMode>& offered, const WebcamSetting& setting);

// The rate a camera delivers against the rate it was opened at: below 60 % of it over two
// windows of 5 s in a row (a UVC camera that lengthens its exposure in dim light) is one
// warning; back at 80 % or more, one line more.
class DeliveredRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{5};
    enum class Change { None, Slow, Recovered };
    // A new opening at `rate` pictures a second (0: not known, nothing is watched).
    void opened(double rate, Clock::time_point now);
    // Each picture delivered: whether the camera just became slow or recovered.
    Change picture(Clock::time_point now);
    double expected() const { return expected_; }
    // The rate of the last whole window.
    double measured() const { return measured_; }

private:
    double expected_ = 0, measured_ = 0;
    Clock::time_point start_{};
    uint64_t count_ = 0;
    int slow_windows_ = 0;
    bool slow_ = false;
};

// "MJPEG 1920x1080 at 30/s".
std::string describe(const WebcamChoice& choice);
// One line a format and size: "MJPEG 1920x1080: 30, 20, 15/s".
std::string describe(const WebcamMode& mode);

}  // namespace quorvin_image::ffmpeg
