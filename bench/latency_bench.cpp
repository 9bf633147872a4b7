// Picture latency: from a 1920 x 1080 picture leaving the video source to its last byte on
// port 8002, through the photo-freeze worker and the video sender, at 25 pictures a second.
//   latency_bench [--view idle|watched]: with the live view reading the same link, nobody
// watching it, or one viewer reading its video and event streams.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "halvo/activation.hpp"
#include "halvo/freeze.hpp"
#include "halvo/view/view.hpp"
#include "quorvin_unity/video_stream.hpp"
#include "testsupport/testsupport.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvin_utils::VideoFrame;

// Stamps each picture twice, by its index: main writes sent[i] just before handing it to source,
// and a reader thread on the client socket writes done[i] once the i-th message has been read in
// full. The two are matched by position alone, so picture i must be the i-th message to come out.
// Links are connected before the workers are moved into start_worker, and the client connects
// before the first picture goes out. Workers and detached viewers are cut off by _Exit.
static quorvin_utils::Crop crop() { return {279, 560, 800, 800}; }

// Reads a view's stream until the process ends, counting the bytes.
static void watch(int port, const char* path, std::atomic<uint64_t>& bytes) {
    int s = testsupport::connect_loopback(port);
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the whole benchmark.
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    char buf[65536];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) bytes += static_cast<uint64_t>(n);
}

int main(int argc, char** argv) {
    std::string view = argc == 3 && std::string(argv[1]) == "--view" ? argv[2] : "none";
    int port = testsupport::free_port();
    halvo::freeze::VideoFrameScreenShot screenshot;
    quorvin_unity::video_stream::RgbaNetSender sender(crop, static_cast<uint16_t>(port));
    quorvin_core::BufOutput<VideoFrame> source;
    quorvin_core::connect(source, screenshot.input());
    quorvin_core::connect(screenshot.output(), sender.buf_input());
    std::atomic<uint64_t> watched{0};
    if (view != "none") {
        int view_port = testsupport::free_port();
        quorvin_config::config::ViewConfig config;
        config.listen = "127.0.0.1:" + std::to_string(view_port);
        halvo::view::LiveView live(config, nullptr, std::make_shared<halvo::view::Board>(), nullptr);
        quorvin_core::connect(screenshot.output(), live.video());
        testsupport::start_worker(std::move(live));
        if (view == "watched") {
            std::this_thread::sleep_for(300ms);
            // view_port is captured by value because it goes out of scope while the detached
            // thread runs; watched belongs to main, which never returns.
            std::thread([&, view_port] { watch(view_port, "/video.mjpg", watched); }).detach();
            std::thread([&, view_port] { watch(view_port, "/events", watched); }).detach();
        }
    }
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
            // Little-endian: 00 10 27 00 is 2,560,000, one 800 x 800 RGBA picture. The top byte is
            // widened to unsigned first, since shifting an int left by 24 could run into its sign
            // bit.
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
        // Waiting for an absolute time holds the rate at 25 a second: a late step shortens the
        // next wait instead of pushing the rest back.
        std::this_thread::sleep_until(next);
        next += 40ms;
        VideoFrame f = pool[i % 8];  // made before it leaves the source
        sent[i] = Clock::now();
        source.send(std::move(f));
    }
    // The join also makes the done values written by the reader visible here.
    reader.join();
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) ms.push_back(std::chrono::duration<double, std::milli>(done[i] - sent[i]).count());
    std::sort(ms.begin(), ms.end());
    // With 500 sorted samples these are ms[250] and ms[495].
    std::printf(
        "source -> last byte on port 8002 (800 x 800 crop, 25 pictures/s), live view %s: median %.2f ms, 99th "
        "percentile %.2f ms",
        view == "none" ? "off" : view == "idle" ? "on, nobody watching" : "on, one viewer", ms[n / 2],
        ms[n * 99 / 100]);
    if (view == "watched") std::printf(" (the viewer read %.1f MB)", static_cast<double>(watched.load()) / 1e6);
    std::printf("\n");
    std::fflush(stdout);
    std::_Exit(0);
}
