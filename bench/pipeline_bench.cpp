// Stream pipeline figures: pictures per second through input -> decoder -> converter on a
// 1080p H.264 file read as fast as possible, against `ffmpeg -threads 1` on the same file,
// and the pipeline's CPU share on a live 25 fps UDP stream.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "quorvin_image/image.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_image::ffmpeg;
using quorvin_utils::VideoFrame;
using Clock = std::chrono::steady_clock;

// Runs the pipeline twice: on a file as fast as it goes, and on a paced UDP stream for its CPU
// cost. start() wires the three workers and hands back the input at the far end; main counts what
// arrives there, since not every decoded picture need reach it. In both runs the first picture is
// received before the clock starts, which leaves opening the source out of the figures.
static double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts the three workers on `url`; returns the consumer input.
static std::unique_ptr<quorvin_core::BufInput<VideoFrame>> start(const std::string& url) {
    FfmpegInput input(url);
    Decoder decoder;
    Converter converter;
    // Links are made while the workers are still local objects; start_worker then takes them away.
    quorvin_core::connect(input.chan_output(), decoder.chan_input());
    quorvin_core::connect(decoder.buf_output(), converter.buf_input());
    auto in = std::make_unique<quorvin_core::BufInput<VideoFrame>>();
    quorvin_core::connect(converter.buf_output(), *in);
    testsupport::start_worker(std::move(input));
    testsupport::start_worker(std::move(decoder));
    testsupport::start_worker(std::move(converter));
    return in;
}

int main() {
    setup(true);
    testsupport::TempDir dir;
    std::string mp4 = (dir.path / "in.mp4").string();
    std::string ts = (dir.path / "in.ts").string();
    testsupport::sh(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p " +
        mp4);
    testsupport::sh("ffmpeg -nostdin -v error -y -i " + mp4 + " -c copy -f mpegts " + ts);
    const int pictures = 500;

    auto t0 = Clock::now();
    // Converts to RGBA as the pipeline does, so the work is comparable; the time includes the
    // command's own start-up.
    testsupport::sh("ffmpeg -nostdin -v error -threads 1 -i " + ts + " -pix_fmt rgba -f null -");
    double ffmpeg_s = std::chrono::duration<double>(Clock::now() - t0).count();

    auto in = start(ts);
    int converted = 0;
    in->recv();
    auto t1 = Clock::now();
    auto last = t1;
    // Half a second without a picture counts as the end of the file. last keeps that wait out of
    // the rate: with the final picture 4.0 s after t1, the loop ends at 4.5 s but 4.0 s is used.
    while (in->recv_timeout(std::chrono::milliseconds(500))) {
        ++converted;
        last = Clock::now();
    }
    double ours_s = std::chrono::duration<double>(last - t1).count();
    double ffmpeg_fps = pictures / ffmpeg_s, ours_fps = converted / ours_s;
    std::printf("ffmpeg -threads 1: %.1f pictures/s\n", ffmpeg_fps);
    std::printf("pipeline:          %.1f pictures/s (%d of %d pictures reached the output)\n", ours_fps, converted + 1,
                pictures);
    std::printf("ratio:             %.0f %%\n", 100.0 * ours_fps / ffmpeg_fps);

    {
        int port = testsupport::free_port();
        std::string url = "udp://127.0.0.1:" + std::to_string(port);
        // -re sends the clip at its own frame rate and -stream_loop -1 repeats it without end, so
        // the source does not run out during the measurement.
        testsupport::Child sender({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", mp4, "-c",
                                   "copy", "-f", "mpegts", url + "?pkt_size=1316"});
        auto live = start(url);
        live->recv();
        double c0 = cpu_seconds();
        auto w0 = Clock::now();
        int live_pictures = 0;
        while (Clock::now() - w0 < std::chrono::seconds(10)) {
            if (live->recv_timeout(std::chrono::milliseconds(200))) ++live_pictures;
        }
        // RUSAGE_SELF leaves out the ffmpeg sender, which is a separate process.
        double cpu = cpu_seconds() - c0;
        double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        std::printf("live 25 fps UDP:   %.1f pictures/s, pipeline CPU %.0f %% of one core\n", live_pictures / wall,
                    100.0 * cpu / wall);
    }  // stops the sender
    std::fflush(stdout);
    std::_Exit(0);
}
