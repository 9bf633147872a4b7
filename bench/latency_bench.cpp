// Picture latency: from a 1920 x 1080 picture leaving the video source to its last byte on
// port 8002, through the photo-freeze worker and the video sender, at 25 pictures a second.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "halvo/activation.hpp"
#include "quorvin_unity/video_stream.hpp"
#include "testsupport/testsupport.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvin_utils::VideoFrame;

static quorvin_utils::Crop crop() { return {279, 560, 800, 800}; }

int main() {
    int port = testsupport::free_port();
    halvo::activation::VideoFrameScreenShot screenshot;
    quorvin_unity::video_stream::RgbaNetSender sender(crop, static_cast<uint16_t>(port));
    quorvin_core::BufOutput<VideoFrame> source;
    quorvin_core::connect(source, screenshot.input());
    quorvin_core::connect(screenshot.output(), sender.buf_input());
    testsupport::start_worker(std::move(screenshot));
    testsupport::start_worker(std::move(sender));
    int client = testsupport::connect_loopback(port);
    std::this_thread::sleep_for(200ms);

    const int n = 500;
    std::vector<Clock::time_point> sent(n), done(n);
    std::thread reader([&] {
        std::vector<uint8_t> buf(800 * 800 * 4);
        for (int i = 0; i < n; ++i) {
            uint8_t h[24];
            if (!testsupport::recv_exact(client, h, 24, 5s)) return;
            uint32_t size = h[4] | (h[5] << 8) | (h[6] << 16) | (uint32_t(h[7]) << 24);
            if (!testsupport::recv_exact(client, buf.data(), size, 5s)) return;
            done[i] = Clock::now();
        }
    });
    std::vector<VideoFrame> pool;
    for (int i = 0; i < 8; ++i)
        pool.push_back(VideoFrame::raw(1920, 1080, 1920 * 4, std::vector<uint8_t>(1920 * 1080 * 4, uint8_t(i))));
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(next);
        next += 40ms;
        VideoFrame f = pool[i % 8];  // made before it leaves the source
        sent[i] = Clock::now();
        source.send(std::move(f));
    }
    reader.join();
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) ms.push_back(std::chrono::duration<double, std::milli>(done[i] - sent[i]).count());
    std::sort(ms.begin(), ms.end());
    std::printf(
        "source -> last byte on port 8002 (800 x 800 crop, 25 pictures/s): median %.2f ms, 99th percentile %.2f ms\n",
        ms[n / 2], ms[n * 99 / 100]);
    std::fflush(stdout);
    std::_Exit(0);
}
