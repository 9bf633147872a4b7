// Pose detector process: spawning, request framing, answer reading and the watchdog.
#include "quorvin_mediapipe/pose_new.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/service.hpp"
#include "quorvin_core/spawn.hpp"
#include "quorvin_mediapipe/stats.hpp"
#include "quorvin_utils/io.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_mediapipe::pose_new {

using quorvin_core::fail;
using quorvin_core::fail_errno;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::atomic<bool>& RESET_POSE() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace quorvin_mediapipe::pose_new

namespace quorvin_mediapipe {
DetectorStats& DETECTOR_STATS() {
    static DetectorStats stats;
    return stats;
}
}  // namespace quorvin_mediapipe

namespace quorvin_mediapipe::pose_new {

using quorvin_utils::io::get_u32;

namespace {

using quorvin_utils::io::Fd;

// The detector process and the two pipe ends the worker keeps. Dropping it (the worker
// failing) kills and reaps the child.
struct Child {
    pid_t pid = -1;
    Fd to_child, from_child;
    Child() = default;
    Child(Child&&) = delete;
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        quorvin_core::forget_at_exit(pid);
    }
};

// Starts `python script` with its standard input and output on pipes. The request pipe is
// non-blocking, so that a detector that stops reading cannot hold a write for ever.
void start(Child& child, std::string python, std::string script) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) fail_errno("Mediapipe failed to start", errno);
    Fd their_in(to_child[0]);
    child.to_child = Fd(to_child[1]);
    if (pipe2(from_child, O_CLOEXEC) != 0) fail_errno("Mediapipe failed to start", errno);
    Fd their_out(from_child[1]);
    child.from_child = Fd(from_child[0]);
    int err = quorvin_core::spawn_clean({python, script}, child.pid, {their_in.get(), their_out.get()});
    if (err != 0) {
        child.pid = -1;
        fail_errno("Mediapipe failed to start", err);
    }
    quorvin_core::kill_at_exit(child.pid);
    ::fcntl(child.to_child.get(), F_SETFL, ::fcntl(child.to_child.get(), F_GETFL) | O_NONBLOCK);
}

// Reads the detector's pipe through an 8192-byte buffer, waiting at most until the
// deadline of the request in flight.
class PipeSource : public ByteSource {
public:
    explicit PipeSource(int fd) : fd_(fd) {}
    // `limit`: how the time-out is worded ("within 5000 ms").
    void set_deadline(Deadline d, std::string limit) {
        deadline_ = d;
        limit_ = std::move(limit);
    }

    quorvin_core::Expected<> read_exact(uint8_t* out, size_t n) override {
        while (n) {
            if (pos_ == len_) {
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, quorvin_utils::io::poll_timeout_ms(deadline_));
                if (r == 0) return quorvin_core::failure("the pose detector did not answer " + limit_);
                if (r < 0 && errno == EINTR) continue;
                ssize_t got = ::read(fd_, buf_, sizeof buf_);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got < 0) return quorvin_core::failure(quorvin_core::os_error_text(errno));
                if (got == 0) return quorvin_core::failure(quorvin_utils::io::EARLY_END);
                pos_ = 0;
                len_ = static_cast<size_t>(got);
            }
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return {};
    }

private:
    int fd_;
    std::string limit_;
    Deadline deadline_;
    uint8_t buf_[8192];
    size_t pos_ = 0, len_ = 0;
};

// Reads exactly `n` bytes or throws `message` with the reason as its cause.
void read_or_fail(ByteSource& source, uint8_t* out, size_t n, const char* message) {
    if (auto read = source.read_exact(out, n); !read)
        quorvin_core::fail_with(message, std::make_exception_ptr(quorvin_core::Error(read.error())));
}

// Writes one request: the header, then the crop's rows straight from the picture (or, for
// a reset, rows of zeros of the same shape).
void write_request(int fd, const VideoFrame& frame, const quorvin_utils::Crop& c, uint32_t sequence, bool reset,
                   Deadline deadline, const std::string& limit) {
    static thread_local std::vector<uint8_t> zero_row;
    static thread_local std::vector<iovec> iov;
    auto header = quorvin_utils::io::crop_header(sequence, c);
    iov.clear();
    iov.push_back({header.data(), header.size()});
    if (reset) {
        zero_row.assign(4 * c.width, 0);
        for (size_t r = 0; r < c.height && !zero_row.empty(); ++r) iov.push_back({zero_row.data(), zero_row.size()});
    } else {
        quorvin_utils::io::append_rows(iov, frame, c);
    }
    auto written = quorvin_utils::io::writev_all(fd, iov, deadline);
    if (written) return;
    if (written.error() == quorvin_utils::io::TIMED_OUT) {
        quorvin_core::failf("Cannot write a request to the pose detector: it did not take it {}", limit);
    }
    quorvin_core::fail_with("Cannot write a request to the pose detector",
                            std::make_exception_ptr(quorvin_core::Error(written.error())));
}

// Fails when the detector has closed its output (it exited): checked while no picture
// comes, so that a detector that dies while it loads ends the kiosk at once.
void check_alive(const Child& child) {
    pollfd p{child.from_child.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN))
        quorvin_core::fail("The pose detector exited before it was asked anything");
}

// How often the wait for a picture looks at the detector.
constexpr std::chrono::milliseconds ALIVE_CHECK{250};

}  // namespace

std::optional<mediapipe::MediapipeData> read_answer(ByteSource& source, std::vector<uint8_t>& payload) {
    uint8_t found[4];
    read_or_fail(source, found, 4, "Cannot read the pose detector's answer");
    if (get_u32(found) == 0) return std::nullopt;
    uint8_t rest[24];
    read_or_fail(source, rest, 24, "Message header of incorrect size");
    mediapipe::MediapipeData d;
    d.top = get_u32(rest + 4);
    d.left = get_u32(rest + 8);
    d.width = get_u32(rest + 12);
    d.height = get_u32(rest + 16);
    uint32_t length = get_u32(rest + 20);
    if (length > MAX_PAYLOAD_BYTES) {
        quorvin_core::failf("Cannot read landmarks from stdout.: a payload of {} bytes is longer than the limit of {}",
                            length, MAX_PAYLOAD_BYTES);
    }
    payload.resize(length);
    read_or_fail(source, payload.data(), length, "Cannot read landmarks from stdout.");
    ::mediapipe::NormalizedLandmarkList list;
    if (list.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) d.pose_landmarks = std::move(list);
    return d;
}

void MediapipePoseNew::run() {
    using Clock = std::chrono::steady_clock;
    auto log = quorvin_core::log::get("quorvin_mediapipe::pose_new");
    if (!quorvin_utils::is_valid_utf8(script_)) fail("The pose detector script path is not valid UTF-8");
    Child child;
    start(child, python_, script_);
    const auto started = Clock::now();
    PipeSource answers(child.from_child.get());
    log->info("Starting mediapipe pose worker");
    quorvin_core::service::status("detector", "loading");
    const std::string answer_limit = fmt::format("within {} ms", answer_timeout_.count());
    const std::string start_limit =
        fmt::format("within {} s of its start (detector_start_seconds)",
                    std::chrono::duration_cast<std::chrono::seconds>(start_allowance_).count());
    bool answered = false;
    uint32_t sequence = 1;
    std::vector<uint8_t> payload;
    for (;;) {
        const VideoFrame* next;
        while (!(next = input_.recv_timeout(ALIVE_CHECK))) check_alive(child);
        const VideoFrame& frame = *next;
        if (!frame.has_data()) {
            output_.send(std::nullopt);
            continue;
        }
        bool reset = RESET_POSE().exchange(false);
        auto asked = Clock::now();
        // The first answer waits for the model to load: until the start-up allowance has
        // passed, and in any case the ordinary time-out after the request.
        Deadline deadline = answered ? asked + answer_timeout_ : std::max(started + start_allowance_, asked + answer_timeout_);
        const std::string& limit = answered ? answer_limit : start_limit;
        write_request(child.to_child.get(), frame, frame.fit(crop_()), sequence, reset, deadline, limit);
        answers.set_deadline(deadline, limit);
        std::optional<mediapipe::MediapipeData> answer = read_answer(answers, payload);
        std::optional<data::BodyLandmarks> body;
        if (answer) body = data::BodyLandmarks::try_from(std::move(*answer));
        auto answered_at = Clock::now();
        if (!answered) {
            answered = true;
            log->info("The pose detector answered its first request {:.1f} s after its start",
                      std::chrono::duration<double>(answered_at - started).count());
            quorvin_core::service::status("detector", "answering");
        }
        DetectorStats& stats = DETECTOR_STATS();
        stats.answers.add(answered_at);
        stats.answer_time.add(answered_at - asked, answered_at);
        stats.answer_seconds.Observe(std::chrono::duration<double>(answered_at - asked).count());
        if (body) stats.bodies.add(answered_at);
        if (body)
            output_.send(MediapipeModel{data::Body{std::move(*body)}});
        else
            output_.send(std::nullopt);
        ++sequence;
    }
}

}  // namespace quorvin_mediapipe::pose_new
