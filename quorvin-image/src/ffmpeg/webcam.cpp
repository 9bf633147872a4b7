// Web cameras' modes: the setting's own choice, what the device offers, and the kiosk's rule.
#include "quorvin_image/ffmpeg/webcam.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quorvin_core/error.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

namespace {

using quorvin_core::fail;

// The largest picture the kiosk asks a camera for, and the fewest pictures a second.
constexpr uint32_t MAX_WIDTH = 1920, MAX_HEIGHT = 1080;
constexpr double MIN_RATE = 15, WANTED_RATE = 20;
// A driver that never says "no more" is asked this many times at most.
constexpr uint32_t MAX_ENTRIES = 64;

// FFmpeg's input_format name of a V4L2 pixel format the kiosk can read; empty otherwise.
std::string format_name(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_H264:
            return "h264";
        // Both JPEG formats get one name, so a device that offers both can have the same mode
        // listed twice.
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return "mjpeg";
        case V4L2_PIX_FMT_YUYV:
            return "yuyv422";
        case V4L2_PIX_FMT_UYVY:
            return "uyvy422";
        case V4L2_PIX_FMT_NV12:
            return "nv12";
        case V4L2_PIX_FMT_YUV420:
            return "yuv420p";
        default:
            return "";
    }
}

// Holds for the names format_name() gives, where all but these two stand for uncompressed
// pictures.
bool is_raw(const std::string& format) { return format != "h264" && format != "mjpeg"; }

std::string shown_format(const std::string& format) {
    if (format == "h264") return "H.264";
    if (format == "mjpeg") return "MJPEG";
    if (format == "yuyv422") return "YUYV";
    if (format == "uyvy422") return "UYVY";
    std::string out = format;
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Whole rates lose their decimals: 30 is shown as "30", 30000/1001 as "29.97".
std::string shown_rate(double rate) {
    return rate == std::floor(rate) ? fmt::format("{}", static_cast<int>(rate)) : fmt::format("{:.2f}", rate);
}

// 20 where offered, else the nearest offered rate above 20, else the fastest that is at least
// 15; nothing when every rate is below 15. A size whose rates are not listed (libcamera's
// V4L2 layer answers no frame-interval query) is asked for 20, and the driver says what it
// took.
std::optional<double> rate_for(const std::vector<double>& rates) {
    if (rates.empty()) return WANTED_RATE;
    std::optional<double> above, below;
    for (double r : rates) {
        if (r >= WANTED_RATE && (!above || r < *above)) above = r;
        if (r >= MIN_RATE && r < WANTED_RATE && (!below || r > *below)) below = r;
    }
    return above ? above : below;
}

// Closes the descriptor on every way out, exceptions included. It must not be copied, as each copy
// would close the same descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A signal can interrupt the ioctl before it has done its work, so EINTR means asking again. Other
// errors are returned with errno still set for the caller.
int ask(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The rates of one size: discrete intervals, or the common rates inside a range.
std::vector<double> query_rates(int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
    std::vector<double> rates;
    for (uint32_t i = 0; i < MAX_ENTRIES; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = fourcc;
        e.width = width;
        e.height = height;
        // The driver ends its list by refusing an index, so a failure here is the normal end and
        // not an error.
        if (ask(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            // V4L2 gives the time between pictures, and the rate is its inverse: 1/30 s becomes
            // 30. A zero numerator is left out because it would be divided by.
            if (e.discrete.numerator) rates.push_back(double(e.discrete.denominator) / e.discrete.numerator);
            continue;
        }
        // A range of intervals: its fastest rate, and the usual ones inside it.
        const auto& s = e.stepwise;
        if (!s.min.numerator || !s.max.numerator) break;
        // The shortest interval is the fastest rate. A range from 1/30 s to 1/5 s gives 30 down to
        // 5, and so the list 30, 25, 20, 15.
        double fastest = double(s.min.denominator) / s.min.numerator, slowest = double(s.max.denominator) / s.max.numerator;
        rates.push_back(fastest);
        for (double r : {30.0, 25.0, 20.0, 15.0})
            if (r < fastest && r >= slowest) rates.push_back(r);
        break;
    }
    // Fastest first: choose_webcam_mode() takes rates.front() as a mode's best rate. Sorting also
    // puts equal rates side by side, which std::unique needs.
    std::sort(rates.rbegin(), rates.rend());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

}  // namespace

// Splits the setting into a device and its options. The device is all that stands between the
// first colon and the question mark, slashes included. Options left out stay unset, which
// choose_webcam_mode() takes as free to choose; a malformed or unknown option throws.
WebcamSetting parse_webcam_setting(const std::string& stream) {
    WebcamSetting s;
    size_t colon = stream.find(':');
    std::string rest = colon == std::string::npos ? std::string() : stream.substr(colon + 1);
    size_t question = rest.find('?');
    s.device = rest.substr(0, question);
    if (question == std::string::npos) return s;
    std::string query = rest.substr(question + 1);
    size_t start = 0;
    // The last pair ends at query.size(), which puts start one past it and ends the loop. In
    // "size=1280x720&rate=15" the pairs end at 13 and 21, and start goes from 0 to 14 to 22. A key
    // given twice keeps its later value.
    while (start <= query.size()) {
        size_t amp = std::min(query.find('&', start), query.size());
        std::string pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // A key without "=" gets an empty value, which the checks of all three keys refuse.
        std::string key = pair.substr(0, eq), value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (key == "format") {
            if (value.empty() || value.size() > 16 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
                fail(fmt::format("the web camera's format `{}` is not a format name (h264, mjpeg, yuyv422, nv12)", value));
            // Other spellings become the names format_name() gives, since modes are matched by
            // comparing these strings.
            s.format = value == "yuyv" ? "yuyv422" : value == "jpeg" ? "mjpeg" : value;
        } else if (key == "size") {
            unsigned w = 0, h = 0;
            char end = 0;
            // The extra %c catches trailing text: "1280x720" fills two fields and passes,
            // "1280x720p" fills three and is refused.
            if (std::sscanf(value.c_str(), "%ux%u%c", &w, &h, &end) != 2 || w < 16 || h < 16 || w > 8192 || h > 8192)
                fail(fmt::format("the web camera's size `{}` is not WIDTHxHEIGHT (16 to 8192 each)", value));
            // Width and height are set together, so choose_webcam_mode() needs to test only the
            // width.
            s.width = w;
            s.height = h;
        } else if (key == "rate") {
            char* end = nullptr;
            double r = std::strtod(value.c_str(), &end);
            // An empty value leaves end at the terminator just as a full parse does, so it has its
            // own test. The range is written as a negation so that NaN, which fails every
            // comparison, is refused too.
            if (value.empty() || *end || !(r >= 1 && r <= 240))
                fail(fmt::format("the web camera's rate `{}` is not a number of pictures a second (1 to 240)", value));
            s.rate = r;
        } else {
            fail(fmt::format("the web camera's setting has an unknown key `{}` (format, size, rate)", key));
        }
    }
    return s;
}

std::vector<WebcamMode> query_webcam_modes(const std::string& device) {
    Fd f{::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) throw OpenError("Cannot open " + device + ": " + std::strerror(errno), AVERROR(errno));
    v4l2_capability cap{};
    if (ask(f.fd, VIDIOC_QUERYCAP, &cap) < 0)
        throw OpenError(device + " is no Video4Linux2 device: " + std::strerror(errno), AVERROR(ENODEV));
    // The capabilities field covers the whole physical device, device_caps only the node that was
    // opened. A camera may have further nodes that deliver no pictures, and only device_caps tells
    // them apart.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) throw OpenError(device + " is no video capture device", AVERROR(ENODEV));
    std::vector<WebcamMode> modes;
    for (uint32_t i = 0; i < MAX_ENTRIES; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ask(f.fd, VIDIOC_ENUM_FMT, &d) < 0) break;
        std::string name = format_name(d.pixelformat);
        if (name.empty()) continue;
        for (uint32_t k = 0; k < MAX_ENTRIES; ++k) {
            v4l2_frmsizeenum e{};
            e.index = k;
            e.pixel_format = d.pixelformat;
            if (ask(f.fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
            if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                // A size whose rates the driver does not list is kept with an empty list; the
                // choice by rule passes over such modes.
                modes.push_back({name, e.discrete.width, e.discrete.height,
                                 query_rates(f.fd, d.pixelformat, e.discrete.width, e.discrete.height)});
                continue;
            }
            // A range of sizes: the largest, and the usual ones inside it.
            const auto& s = e.stepwise;
            // A range of 160x120 to 1280x960 gives 1280x960, 1280x720 and 640x480, while 1920x1080
            // is outside it.
            for (const auto& size : {std::pair{s.max_width, s.max_height}, {1920u, 1080u}, {1280u, 720u}, {640u, 480u}}) {
                const auto w = size.first, h = size.second;
                if (w > s.max_width || h > s.max_height || w < s.min_width || h < s.min_height) continue;
                // The largest size may itself be one of the usual ones, and would then be listed
                // twice.
                if (std::any_of(modes.begin(), modes.end(),
                                [&](const WebcamMode& m) { return m.format == name && m.width == w && m.height == h; }))
                    continue;
                modes.push_back({name, w, h, query_rates(f.fd, d.pixelformat, w, h)});
            }
            break;
        }
    }
    return modes;
}

std::optional<WebcamChoice> choose_webcam_mode(const std::vector<WebcamMode>& offered, const WebcamSetting& setting) {
    auto within = [](const WebcamMode& m) { return m.width <= MAX_WIDTH && m.height <= MAX_HEIGHT; };
    // The largest mode of `formats` up to 1920x1080 that gives 15 pictures a second.
    auto largest = [&](auto accepts) -> std::optional<WebcamChoice> {
        const WebcamMode* best = nullptr;
        for (const WebcamMode& m : offered) {
            if (!accepts(m) || !within(m) || !rate_for(m.rates)) continue;
            if (!best || uint64_t(m.width) * m.height > uint64_t(best->width) * best->height) best = &m;
        }
        if (!best) return std::nullopt;
        return WebcamChoice{best->format, best->width, best->height, *rate_for(best->rates), ""};
    };
    const bool asked = setting.format || setting.width || setting.rate;
    if (asked) {
        // As written; what the setting leaves out follows the rule within what it names.
        WebcamChoice c{setting.format.value_or(""), setting.width.value_or(0), setting.height.value_or(0),
                       setting.rate.value_or(0), "as the stream setting asks"};
        if (c.format.empty() || !c.width || !c.rate) {
            auto fitting = largest([&](const WebcamMode& m) {
                return (c.format.empty() || m.format == c.format) &&
                       (!c.width || (m.width == c.width && m.height == c.height));
            });
            if (!fitting) {
                // Nothing offered fits: ask as written, with today's defaults for the rest.
                if (c.format.empty()) c.format = "mjpeg";
                if (!c.width) c.width = MAX_WIDTH, c.height = MAX_HEIGHT;
                if (!c.rate) c.rate = WANTED_RATE;
                return c;
            }
            if (c.format.empty()) c.format = fitting->format;
            if (!c.width) c.width = fitting->width, c.height = fitting->height;
            if (!c.rate) c.rate = fitting->rate;
        }
        return c;
    }
    const bool has_h264 = std::any_of(offered.begin(), offered.end(), [](auto& m) { return m.format == "h264"; });
    const bool has_mjpeg = std::any_of(offered.begin(), offered.end(), [](auto& m) { return m.format == "mjpeg"; });
    for (const WebcamMode& m : offered) {
        if (m.format == "h264" && m.width == MAX_WIDTH && m.height == MAX_HEIGHT)
            return WebcamChoice{"h264", MAX_WIDTH, MAX_HEIGHT, rate_for(m.rates).value_or(WANTED_RATE),
                                "the camera offers H.264"};
    }
    std::string no_h264 = has_h264 ? "the camera offers no H.264 at 1920x1080" : "the camera offers no H.264";
    if (auto c = largest([](const WebcamMode& m) { return m.format == "mjpeg"; })) {
        c->reason = no_h264;
        return c;
    }
    if (auto c = largest([](const WebcamMode& m) { return is_raw(m.format); })) {
        c->reason = has_mjpeg ? no_h264 + ", and no MJPEG at 15/s or more up to 1920x1080"
                              : (has_h264 ? no_h264 + " and no MJPEG" : "the camera offers neither H.264 nor MJPEG");
        return c;
    }
    if (auto c = largest([](const WebcamMode& m) { return m.format == "h264"; })) {
        c->reason = "the camera offers H.264 at other sizes only, and no MJPEG or raw pictures";
        return c;
    }
    // No mode up to 1920x1080 gives 15 pictures a second: the fastest such mode (of two as
    // fast, the larger), else the smallest mode.
    auto area = [](const WebcamMode& m) { return uint64_t(m.width) * m.height; };
    // Rates are sorted fastest first; a size without listed rates is asked for 20.
    auto fastest = [](const WebcamMode& m) { return m.rates.empty() ? WANTED_RATE : m.rates.front(); };
    auto better = [&](const WebcamMode& m, const WebcamMode& p) {
        if (within(m) != within(p)) return within(m);
        if (!within(m)) return area(m) < area(p);
        if (fastest(m) != fastest(p)) return fastest(m) > fastest(p);
        return area(m) > area(p);
    };
    const WebcamMode* pick = nullptr;
    for (const WebcamMode& m : offered) {
        if (!pick || better(m, *pick)) pick = &m;
    }
    if (!pick) return std::nullopt;
    return WebcamChoice{pick->format, pick->width, pick->height, fastest(*pick),
                        "no mode up to 1920x1080 gives 15 pictures a second"};
}

void DeliveredRate::opened(double rate, Clock::time_point now) {
    expected_ = rate;
    start_ = now;
    count_ = 0;
    slow_windows_ = 0;
    // A camera that was slow stays so until it is seen delivering again.
}

DeliveredRate::Change DeliveredRate::picture(Clock::time_point now) {
    if (expected_ <= 0) return Change::None;
    ++count_;
    const auto elapsed = now - start_;
    if (elapsed < WINDOW) return Change::None;
    measured_ = static_cast<double>(count_ - 1) / std::chrono::duration<double>(elapsed).count();
    start_ = now;
    count_ = 1;
    if (measured_ < 0.6 * expected_) {
        if (++slow_windows_ >= 2 && !slow_) {
            slow_ = true;
            return Change::Slow;
        }
    } else {
        slow_windows_ = 0;
        if (measured_ >= 0.8 * expected_ && slow_) {
            slow_ = false;
            return Change::Recovered;
        }
    }
    return Change::None;
}

std::string describe(const WebcamChoice& c) {
    return fmt::format("{} {}x{} at {}/s", shown_format(c.format), c.width, c.height, shown_rate(c.rate));
}

std::string describe(const WebcamMode& m) {
    std::string rates;
    for (double r : m.rates) rates += (rates.empty() ? "" : ", ") + shown_rate(r);
    if (rates.empty()) return fmt::format("{} {}x{}: rates not listed", shown_format(m.format), m.width, m.height);
    return fmt::format("{} {}x{}: {}/s", shown_format(m.format), m.width, m.height, rates);
}

}  // namespace quorvin_image::ffmpeg
