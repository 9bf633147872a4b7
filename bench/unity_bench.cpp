// Front-end link figures: RgbaNetSender throughput for 800 x 800 RGBA frames to a reading
// client on loopback, next to a plain write loop of the same bytes over a loopback socket;
// and the cost of encoding one 33-landmark list to its JSON frame.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "quorvin_unity/landmarks.hpp"
#include "quorvin_unity/tcp.hpp"
#include "quorvin_unity/video_stream.hpp"
#include "testsupport/testsupport.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvin_utils::VideoFrame;

static quorvin_utils::Crop crop() { return {0, 0, 800, 800}; }

// Reads and discards everything; returns the byte count when the peer closes.
static void drain(int fd, std::atomic<uint64_t>& bytes) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        bytes += static_cast<uint64_t>(n);
    }
}

int main() {
    const size_t frame_bytes = 800 * 800 * 4 + 24;
    const int frames = 500;
    double plain_mbs, sender_mbs;
    {
        int port = testsupport::free_port();
        quorvin_unity::tcp::Listener listener(static_cast<uint16_t>(port));
        std::atomic<uint64_t> got{0};
        int c = testsupport::connect_loopback(port);
        auto server = std::move(listener.accept().value());
        std::thread reader(drain, c, std::ref(got));
        std::vector<uint8_t> buf(frame_bytes, 3);
        auto t0 = Clock::now();
        for (int i = 0; i < frames; ++i) (void)server.write_all(buf.data(), buf.size());
        while (got < frame_bytes * frames) std::this_thread::sleep_for(100us);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        plain_mbs = frame_bytes * frames / s / 1e6;
        shutdown(server.fd(), SHUT_RDWR);
        reader.join();
        close(c);
    }
    {
        int port = testsupport::free_port();
        quorvin_unity::video_stream::RgbaNetSender sender(crop, static_cast<uint16_t>(port));
        quorvin_core::BufOutput<VideoFrame> frames_out;
        quorvin_core::connect(frames_out, sender.buf_input());
        auto end = testsupport::start_worker(std::move(sender));
        std::atomic<uint64_t> got{0};
        int c = testsupport::connect_loopback(port);
        std::thread reader(drain, c, std::ref(got));
        std::this_thread::sleep_for(100ms);
        // A new 800 x 800 picture is handed over whenever the client has received one more
        // picture's worth of bytes, so the sender always has a picture waiting.
        VideoFrame f = VideoFrame::raw(800, 800, 800 * 4, std::vector<uint8_t>(800 * 800 * 4, 5));
        std::vector<VideoFrame> pool(4, f);
        auto t0 = Clock::now();
        uint64_t mark = 0;
        for (int i = 0; Clock::now() - t0 < 3s; ++i) {
            frames_out.send(std::move(pool[i % 4]));
            pool[i % 4] = f;  // made while the sender writes the previous picture
            while (got < mark + frame_bytes && Clock::now() - t0 < 3s) std::this_thread::yield();
            mark = got;
        }
        uint64_t received = got;
        if (end->has_ended()) std::printf("sender ended: %s\n", end->message().c_str());
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        sender_mbs = received / s / 1e6;
        shutdown(c, SHUT_RDWR);
        reader.join();
    }
    std::printf("plain write loop over loopback:  %.0f MB/s\n", plain_mbs);
    std::printf("RgbaNetSender, 800 x 800 frames: %.0f MB/s (%.0f frames/s), %.0f %% of the plain loop\n", sender_mbs,
                sender_mbs * 1e6 / frame_bytes, 100 * sender_mbs / plain_mbs);

    quorvin_mediapipe::mediapipe::MediapipeData d{std::nullopt, 279, 560, 800, 800};
    d.pose_landmarks.emplace();
    for (int i = 0; i < 33; ++i) {
        auto* lm = d.pose_landmarks->add_landmark();
        lm->set_x(0.3f + i * 0.01f);
        lm->set_y(0.7f - i * 0.013f);
        lm->set_z(-0.1234f * i);
    }
    std::optional<quorvin_mediapipe::data::MediapipeModel> body = quorvin_mediapipe::data::MediapipeModel{
        quorvin_mediapipe::data::Body{*quorvin_mediapipe::data::BodyLandmarks::try_from(d)}};
    const int n = 200000;
    size_t total = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) total += quorvin_unity::landmarks::landmark_list_json(body).size();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    std::printf("33-landmark JSON frame body:     %.2f us each (%zu bytes)\n", us, total / n);
    std::fflush(stdout);
    std::_Exit(0);
}
