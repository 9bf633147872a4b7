// Pose detection figures:
//  - controller side of one detector round trip for an 800 x 800 region against the
//    scripted detector answering at once, next to a plain pipe write of the same bytes;
//  - the real MediaPipe detector's landmarks per second on an 800 x 800 region and its CPU;
//  - IsPersonPose's CPU while idle on an unchanging input.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "quorvin_mediapipe/person.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_mediapipe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvin_utils::VideoFrame;

// Runs its measurements one after another, each in its own block: a raw pipe as the baseline, a
// scripted detector, the real one if its Python module can be imported, and an idle worker. The
// detector runs share Rig, which starts a worker and keeps the ends that feed it pictures and
// receive its results; each picture's result is awaited before the next is sent. Detector CPU is
// read from /proc for child processes, the idle worker's from getrusage for this one.
extern char** environ;

static quorvin_utils::Crop crop() { return {279, 560, 800, 800}; }

static double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every child process of this process (any thread's children).
static double children_cpu() {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    // Each thread's children file lists the processes that thread started, so all threads are
    // visited. For the entries . and .. there is no such file to open and nothing is added.
    while (dirent* e = readdir(d)) {
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        for (int pid; f >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string s((std::istreambuf_iterator<char>(stat)), {});
            // The command name in parentheses may itself contain spaces or ')', so fields are
            // counted from the last one.
            auto p = s.rfind(')');
            std::istringstream rest(s.substr(p + 2));
            std::string field;
            // What follows the name starts at field 3 of stat; skipping 11 fields leaves 14 and
            // 15, user and system time in clock ticks. At 100 ticks a second, 250 ticks are 2.5 s.
            for (int i = 0; i < 11; ++i) rest >> field;
            long ut, st;
            rest >> ut >> st;
            total += double(ut + st) / sysconf(_SC_CLK_TCK);
        }
    }
    closedir(d);
    return total;
}

static VideoFrame frame(uint8_t v = 90) {
    return VideoFrame::raw(1920, 1080, 1920 * 4, std::vector<uint8_t>(1920 * 1080 * 4, v));
}

struct Rig {
    quorvin_core::BufOutput<VideoFrame> feed;
    pose_new::PoseInput out;
    Rig(const std::string& python, const std::string& script, std::chrono::milliseconds delay) {
        pose_new::MediapipePoseNew w(python, script, crop, delay);
        quorvin_core::connect(feed, w.buf_input());
        quorvin_core::connect(w.buf_output(), out);
        testsupport::start_worker(std::move(w));
    }
};

int main() {
    const double bytes = 800.0 * 800 * 4;
    // Raw pipe rate: the same bytes to a Python reader that discards them.
    {
        int fds[2];
        // Close-on-exec keeps the write end out of the child, which would otherwise hold its own
        // input open and never see the end.
        pipe2(fds, O_CLOEXEC);
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives into
        // Python as stdin.
        posix_spawn_file_actions_adddup2(&a, fds[0], 0);
        const char* argv[] = {"python3", "-c",
                              "import sys\nb=sys.stdin.buffer\nm=bytearray(1<<20)\nwhile b.readinto(m): pass", nullptr};
        pid_t pid;
        posix_spawnp(&pid, "python3", &a, nullptr, const_cast<char**>(argv), environ);
        close(fds[0]);
        std::vector<uint8_t> buf(static_cast<size_t>(bytes), 1);
        int n = 300;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            // write may accept only part of the picture, so off advances until all 2,560,000 bytes
            // are in.
            size_t off = 0;
            while (off < buf.size()) off += static_cast<size_t>(write(fds[1], buf.data() + off, buf.size() - off));
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        close(fds[1]);
        std::printf("plain pipe write of 2.56 MB:           %.2f ms each, %.0f MB/s\n", 1000 * s / n,
                    n * bytes / s / 1e6);
    }
    {
        testsupport::TempDir dir;
        // exec replaces the shell with Python, so no extra process sits between the worker and the
        // detector.
        dir.write("run.sh", "exec python3 " SCRIPTED_DETECTOR " --timeline nobody\n");
        Rig rig("/bin/sh", (dir.path / "run.sh").string(), 0ms);
        // The same picture is handed over again and again without copying its pixels.
        auto f = std::make_shared<const VideoFrame>(frame());
        int n = 300;
        // The first round trip goes untimed, as it includes starting the detector.
        rig.feed.send_shared(f);
        rig.out.recv();
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            rig.feed.send_shared(f);
            rig.out.recv();
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("detector round trip, 800 x 800 region: %.2f ms each, %.0f MB/s\n", 1000 * s / n,
                    n * bytes / s / 1e6);
    }
    if (testsupport::sh(VENV_PYTHON " -c 'import mediapipe' 2>/dev/null") == 0) {
        testsupport::TempDir dir;
        auto raw = dir.path / "p.rgba";
        testsupport::sh("ffmpeg -nostdin -v error -y -i " PERSON_JPG " -vf scale=800:800 -pix_fmt rgba -f rawvideo " +
                        raw.string());
        std::string px = testsupport::read_file(raw);
        std::vector<uint8_t> data(1920 * 1080 * 4, 0);
        // Pastes the photo exactly where crop() cuts: 279 rows down and 560 pixels in. Row 0 lands
        // at byte (279 * 1920 + 560) * 4 = 2,144,960, and each row is 800 * 4 = 3200 bytes.
        for (size_t y = 0; y < 800; ++y) std::memcpy(&data[((279 + y) * 1920 + 560) * 4], &px[y * 3200], 3200);
        VideoFrame f = VideoFrame::raw(1920, 1080, 1920 * 4, std::move(data));
        Rig rig(VENV_PYTHON, POSE_DETECTOR, 3s);
        rig.feed.send(f);
        rig.out.recv_timeout(60s);
        double c0 = children_cpu();
        auto t0 = Clock::now();
        int n = 0, bodies = 0;
        while (Clock::now() - t0 < 10s) {
            rig.feed.send(f);
            auto* r = rig.out.recv_timeout(10s);
            ++n;
            bodies += r && data::body_of(*r) ? 1 : 0;
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf(
            "real detector, 800 x 800 region:       %.1f landmark lists/s (%d of %d with a body), "
            "detector CPU %.0f %% of one core\n",
            n / s, bodies, n, 100 * (children_cpu() - c0) / s);
    } else {
        std::printf("real detector: MediaPipe not installed in .venv, not measured\n");
    }
    {
        person::IsPersonPose worker;
        pose_new::PoseOutput poses;
        quorvin_core::connect(poses, worker.buf_input());
        // Sent once before the worker starts and never again, so the input stays unchanged for the
        // whole measurement.
        poses.send(std::nullopt);
        testsupport::start_worker(std::move(worker));
        std::this_thread::sleep_for(500ms);
        double c0 = self_cpu();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(5s);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("IsPersonPose idle on unchanging input: %.2f %% of one core\n", 100 * (self_cpu() - c0) / s);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
