// How much a camera's decoding costs on this board, in software and on each hardware decoder
// the board has (prints figures; asserts nothing). For an integrator choosing `hwaccel`:
//
//   build/bench/decode_bench [FILE_OR_URL] [PICTURES]
//
// FILE_OR_URL: a recording of the kiosk's camera (an MP4 of its stream, say) or the stream's
// address; without it, a 1080p H.264 clip made here with the ffmpeg command. Each method is
// timed decoding the same PICTURES pictures (default 250) into memory, as the kiosk uses them:
// CPU time of this process a picture, and pictures a second. A method the board does not
// have says why.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "quorvin_core/log.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"

using namespace quorvin_image::ffmpeg;

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Decodes up to `pictures` pictures of `source` with `method`; prints the figures.
void measure(const std::string& source, const std::string& method, int pictures) {
    set_hwaccel(method);
    FormatContextPtr ctx = open_input(source, nullptr, {});
    int index = video_stream(ctx.get(), source);
    CodecContextPtr decoder = open_decoder_for(*ctx->streams[index]->codecpar);
    if (method != "none" && !hardware_in_use()) {
        fmt::print("{:<8} not on this board (the warning above says why)\n", method);
        return;
    }
    int got = 0;
    const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
    while (got < pictures) {
        AVPacketPtr packet = alloc_packet();
        if (av_read_frame(ctx.get(), packet.get()) < 0) break;
        if (packet->stream_index != index) continue;
        decode_packet(decoder.get(), packet.get(), [&](AVFramePtr) { ++got; });
    }
    const double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
    fmt::print("{:<8} {:>4} pictures, {:6.2f} ms of CPU a picture, {:7.1f} pictures a second\n", method, got,
               1000 * cpu / std::max(got, 1), got / std::max(wall, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
    std::string source = argc > 1 ? argv[1] : "";
    int pictures = argc > 2 ? std::atoi(argv[2]) : 250;
    if (source.empty()) {
        source = "/tmp/decode_bench_1080p.mp4";
        std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 12 "
                           "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p " + source;
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "decode_bench: cannot make %s with the ffmpeg command\n", source.c_str());
            return 1;
        }
    }
    quorvin_core::log::set_directives("warn");  // a method the board lacks says why
    setup(true);
    fmt::print("decoding {} ({} pictures each)\n", source, pictures);
    for (const char* method : {"none", "vaapi", "cuda", "drm", "v4l2m2m"}) {
        try {
            measure(source, method, pictures);
        } catch (const std::exception& e) {
            fmt::print("{:<8} failed: {}\n", method, e.what());
        }
    }
    return 0;
}
