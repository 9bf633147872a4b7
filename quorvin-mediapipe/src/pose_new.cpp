// Pose detector process: spawning, request framing and answer parsing.
#include "quorvin_mediapipe/pose_new.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/io.hpp"
#include "quorvin_utils/text.hpp"

extern char** environ;

namespace quorvin_mediapipe::pose_new {

using quorvin_core::fail;
using quorvin_core::fail_errno;

std::atomic<bool>& RESET_POSE() {
    static std::atomic<bool> flag{false};
    return flag;
}

using quorvin_utils::io::get_u32;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads through an 8192-byte buffer; read_exact fails with the I/O error or end of file.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // False with errno-like text in `why` when the stream ended or failed before `n` bytes.
    bool read_exact(uint8_t* out, size_t n, std::string& why) {
        while (n) {
            if (pos_ == len_) {
                ssize_t r = ::read(fd_, buf_, sizeof buf_);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    why = quorvin_core::os_error_text(errno);
                    return false;
                }
                if (r == 0) {
                    why = "failed to fill whole buffer: unexpected end of file";
                    return false;
                }
                pos_ = 0;
                len_ = static_cast<size_t>(r);
            }
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }

private:
    int fd_;
    uint8_t buf_[8192];
    size_t pos_ = 0, len_ = 0;
};

[[noreturn]] void fail_because(const std::string& message, const std::string& why) {
    try {
        fail(why);
    } catch (...) {
        fail(message);
    }
}

}  // namespace

void MediapipePoseNew::run() {
    auto log = quorvin_core::log::get("quorvin_mediapipe::pose_new");
    if (!quorvin_utils::is_valid_utf8(script_)) fail("The pose detector script path is not valid UTF-8");
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        fail_errno("Mediapipe failed to start", errno);
    }
    Fd child_in(to_child[1]), child_out(from_child[0]);
    Fd their_in(to_child[0]), their_out(from_child[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, their_in.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, their_out.fd, 1);
    char* argv[] = {python_.data(), script_.data(), nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, python_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) fail_errno("Mediapipe failed to start", err);
    their_in = Fd();
    their_out = Fd();
    Reader reader(child_out.fd);

    std::this_thread::sleep_for(start_delay_);
    log->info("Starting mediapipe pose worker");
    uint32_t sequence = 1;
    std::vector<uint8_t> zero_row;
    std::vector<iovec> iov;
    std::vector<uint8_t> payload;
    for (;;) {
        const VideoFrame& frame = input_.recv();
        if (!frame.has_data()) {
            output_.send(std::nullopt);
            continue;
        }
        bool reset = RESET_POSE().exchange(false);
        quorvin_utils::Crop c = frame.fit(crop_());
        auto header = quorvin_utils::io::crop_header(sequence, c);
        iov.clear();
        iov.push_back({header.data(), header.size()});
        if (reset) {
            // The reset picture: every byte zero, same shape.
            zero_row.assign(4 * c.width, 0);
            for (size_t r = 0; r < c.height && !zero_row.empty(); ++r) iov.push_back({zero_row.data(), zero_row.size()});
        } else {
            quorvin_utils::io::append_rows(iov, frame.data().data(), frame.stride(), c);
        }
        if (int e = quorvin_utils::io::writev_all(child_in.fd, iov)) {
            fail_errno("Cannot write a request to the pose detector", e);
        }

        std::string why;
        uint8_t found[4];
        if (!reader.read_exact(found, 4, why)) fail_because("Cannot read the pose detector's answer", why);
        if (get_u32(found) == 0) {
            output_.send(std::nullopt);
        } else {
            uint8_t rest[24];
            if (!reader.read_exact(rest, 24, why)) fail_because("Message header of incorrect size", why);
            mediapipe::MediapipeData d;
            d.top = get_u32(rest + 4);
            d.left = get_u32(rest + 8);
            d.width = get_u32(rest + 12);
            d.height = get_u32(rest + 16);
            uint32_t length = get_u32(rest + 20);
            // Grown as bytes arrive, so a bogus length costs no up-front allocation.
            payload.clear();
            uint32_t got = 0;
            while (got < length) {
                uint32_t chunk = std::min<uint32_t>(length - got, 65536);
                payload.resize(got + chunk);
                if (!reader.read_exact(payload.data() + got, chunk, why)) {
                    fail_because("Cannot read landmarks from stdout.", why);
                }
                got += chunk;
            }
            ::mediapipe::NormalizedLandmarkList list;
            if (list.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
                d.pose_landmarks = std::move(list);
            }
            auto body = data::BodyLandmarks::try_from(std::move(d));
            if (body) output_.send(MediapipeModel{data::Body{std::move(*body)}});
            else output_.send(std::nullopt);
        }
        ++sequence;
    }
}

}  // namespace quorvin_mediapipe::pose_new
