// CPU per picture of decoding and converting a camera's H.264 stream, 1080p and 2160p: the
// decoder alone, the whole picture converted to RGBA, and only the kiosk's 800 x 800 region
// converted (what the kiosk does), beside `ffmpeg -threads 1 -f null` decoding the same
// file (the floor); the same region of the camera on its side (rotation 90: converted and
// turned); and the blank-camera measure of a picture (blank.hpp). One thread throughout;
// thread CPU time, medians of three passes.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quorvin_image/blank.hpp"
#include "quorvin_image/ffmpeg/ffmpeg.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_image::ffmpeg;
using quorvin_utils::VideoFrame;

namespace {

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

quorvin_utils::Crop kiosk_region() { return quorvin_utils::Crop{279, 560, 800, 800}; }
// The region on the upright picture of a camera on its side (1080 x 1920 for a 1080p camera).
quorvin_utils::Crop turned_region() { return quorvin_utils::Crop{279, 140, 800, 800}; }

struct Pass {
    double decode_ms = 0, whole_ms = 0, region_ms = 0, turned_ms = 0, blank_us = 0;
    int pictures = 0;
};

// Decodes every picture of `file`; converts each whole and as the kiosk's region.
Pass run(const std::string& file) {
    FormatContextPtr ctx = open_input(file, nullptr, {});
    int index = video_stream(ctx.get(), file);
    CodecContextPtr decoder = open_h264_decoder();
    Conversion whole_cache, region_cache, turned_cache;
    Pass p;
    double decode = 0, whole = 0, region = 0, turned = 0, blank = 0;
    for (;;) {
        AVPacketPtr packet = alloc_packet();
        if (av_read_frame(ctx.get(), packet.get()) < 0) break;
        if (packet->stream_index != index) continue;
        double t0 = thread_cpu();
        std::vector<AVFramePtr> pictures;
        decode_packet(decoder.get(), packet.get(), [&](AVFramePtr picture) { pictures.push_back(std::move(picture)); });
        decode += thread_cpu() - t0;
        for (auto& picture : pictures) {
            auto decoded = std::make_shared<const VideoFrame>(VideoFrame::from_ffmpeg(std::move(picture)));
            double t1 = thread_cpu();
            VideoFrame all = convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, whole_cache, nullptr);
            double t2 = thread_cpu();
            VideoFrame part = convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, region_cache, kiosk_region);
            double t3 = thread_cpu();
            VideoFrame side = convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, turned_cache,
                                                turned_region, Orientation{90, false});
            double t4 = thread_cpu();
            volatile double spread = quorvin_image::picture_spread(decoded->ffmpeg()).value_or(0);
            (void)spread;
            double t5 = thread_cpu();
            whole += t2 - t1;
            region += t3 - t2;
            turned += t4 - t3;
            blank += t5 - t4;
            ++p.pictures;
        }
    }
    p.decode_ms = 1000 * decode / p.pictures;
    p.whole_ms = 1000 * whole / p.pictures;
    p.region_ms = 1000 * region / p.pictures;
    p.turned_ms = 1000 * turned / p.pictures;
    p.blank_us = 1e6 * blank / p.pictures;
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    setup(true);
    testsupport::TempDir dir;
    std::printf("%-6s %9s %9s %9s %9s %8s %8s %8s %9s %8s\n", "size", "ffmpeg", "decode", "whole", "region",
                "conv/dec", "before", "after", "turned", "blank");
    for (const char* size : {"1920x1080", "3840x2160"}) {
        std::string ts = (dir.path / (std::string(size) + ".ts")).string();
        testsupport::sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + size +
                        ":rate=25 -t 8 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -f mpegts " + ts);
        std::vector<double> floor, decode, whole, region, turned, blank;
        for (int pass = 0; pass < 3; ++pass) {
            double c0 = children_cpu();
            testsupport::sh("ffmpeg -nostdin -v error -threads 1 -i " + ts + " -f null -");
            Pass p = run(ts);
            floor.push_back(1000 * (children_cpu() - c0) / p.pictures);
            decode.push_back(p.decode_ms);
            whole.push_back(p.whole_ms);
            region.push_back(p.region_ms);
            turned.push_back(p.turned_ms);
            blank.push_back(p.blank_us);
        }
        double f = median(floor), d = median(decode), w = median(whole), r = median(region), t = median(turned),
               b = median(blank);
        // ms of CPU per picture; "before": decode + whole conversion, "after": decode + region,
        // both as multiples of ffmpeg's decode-only floor.
        // "turned": the region of the camera on its side, converted and turned; "blank": the
        // blank-camera measure, in microseconds.
        std::printf("%-6s %7.2fms %7.2fms %7.2fms %7.2fms %7.0f%% %7.2fx %7.2fx %7.2fms %6.1fus\n",
                    std::string(size).substr(5).c_str(), f, d, w, r, 100 * r / d, (d + w) / f, (d + r) / f, t, b);
    }
    std::fflush(stdout);
    return 0;
}
