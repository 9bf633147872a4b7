// Live sources that go silent: a deadline for FFmpeg's blocking calls, and the schedule
// that reopens a stream which has delivered no picture for a while.
//
// A network camera that reboots, or a stream whose sender stops, leaves the reader with
// end-of-stream or a read that never returns. The reader bounds every blocking call with
// an IoDeadline and asks a Reopener after each read whether to reopen the stream in place:
// after SILENCE without a picture, then with waits of 1, 2, 4, 8 and then 10 s between
// tries; when pictures come back it logs the outage's length once. A camera that is not
// there yet when the kiosk starts (a power cut: the computer boots faster than the camera)
// is waited for on the same schedule. The first line of an outage is a warning, the tries
// after it are information.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/fwd.h>

namespace quorvin_image::ffmpeg {

using SteadyClock = std::chrono::steady_clock;

// A stream without a picture for this long is reopened.
inline constexpr std::chrono::seconds SILENCE{5};
// The longest wait between two tries to reopen a stream.
inline constexpr std::chrono::seconds MAX_REOPEN_WAIT{10};
// How long opening a stream (connection, stream information) may take.
inline constexpr std::chrono::seconds OPEN_TIMEOUT{10};

// FFmpeg's interrupt callback: blocking calls on a format context give up with
// AVERROR_EXIT once the deadline has passed. Used by one thread; must not move while a
// context points to it.
class IoDeadline {
public:
    void set(SteadyClock::time_point until) {
        until_ = until;
        fired_ = false;
    }
    void clear() {
        until_.reset();
        fired_ = false;
    }
    static int interrupted(void* self);
    // True when the deadline cut the last call short. A read it interrupts may still give
    // the demuxer's last buffered packet (MPEG-TS hands out its pending payload when
    // stopped): stale, not a live picture.
    bool fired() const { return fired_; }

private:
    std::optional<SteadyClock::time_point> until_;
    bool fired_ = false;
};

class Reopener {
public:
    // `name` is what the log lines call the stream (its address); `pictures` is the
    // source's published-picture counter.
    Reopener(std::string name, std::shared_ptr<spdlog::logger> log, SteadyClock::time_point opened);

    // Until when the next blocking read may wait: when the stream would count as silent,
    // or when the next try to reopen it is due.
    SteadyClock::time_point read_deadline() const;
    // Called after each read with the time of the newest picture of the current opening and
    // how many it gave: true when the stream should be reopened now.
    bool due(SteadyClock::time_point now, std::optional<SteadyClock::time_point> newest, uint64_t pictures);
    // The first open returned at `now`: silence is counted from there (an open that takes a
    // few seconds, as a stream whose key frames are far apart does, is no silence).
    void started(SteadyClock::time_point now);
    // The first open failed: the stream is waited for from `now`, tried on the schedule.
    void absent_at_start(SteadyClock::time_point now, const std::string& why);
    // The outcome of a try. `opened`: a new opening, whose pictures count from 0.
    void opened(SteadyClock::time_point now);
    void failed(SteadyClock::time_point now, const std::string& why);
    // The stream opened but cannot be used (its codec cannot be decoded here): one error line
    // for each new reason, and the longest wait before the next try (the camera's settings
    // may change), whatever the schedule was.
    void unusable(SteadyClock::time_point now, const std::string& why);
    bool in_outage() const { return outage_.has_value(); }
    // True until the stream has given its first picture after it was absent at start.
    bool never_seen() const { return never_seen_; }

private:
    std::string name_;
    std::shared_ptr<spdlog::logger> log_;
    SteadyClock::time_point alive_;  // the newest picture, or the newest (re)opening
    std::optional<SteadyClock::time_point> outage_;
    uint64_t pictures_at_outage_ = 0;
    SteadyClock::time_point next_try_{};
    std::chrono::seconds wait_{1};
    int tries_ = 0;
    bool never_seen_ = false;
    std::string unusable_;  // why the last opening could not be used (logged once)
};

// An error that repeats (bad packets of a damaged stream, reads from an unplugged camera)
// is logged once, then at most once per period with the count of those left out.
class RepeatedError {
public:
    explicit RepeatedError(std::chrono::seconds period = std::chrono::seconds(10)) : period_(period) {}
    // True when this occurrence is to be logged; `left_out` is then how many were not.
    bool report(SteadyClock::time_point now, uint64_t& left_out);

private:
    std::chrono::seconds period_;
    bool reported_ = false;
    SteadyClock::time_point reported_at_{};
    uint64_t left_out_ = 0;
};

// True for addresses of live network streams (rtsp, rtp, udp, tcp, srt, http…), which are
// watched for silence; false for files.
bool is_network_stream(const std::string& url);

}  // namespace quorvin_image::ffmpeg
