// Photo preparation figures for an 800 x 800 frame: overlay composition + JPEG encoding +
// Base64 (everything photo_full does but the HTTP request), next to TurboJPEG encoding the
// same image alone.
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>

#include "quorvin_networking/photo.hpp"
#include "quorvin_networking/webapi.hpp"

using Clock = std::chrono::steady_clock;
using namespace quorvin_networking::webapi;

int main() {
    std::vector<uint8_t> px(800 * 800 * 4);
    // The shifted index changes the pattern every 512 bytes, so rows don't simply repeat: byte 0
    // is 0, while byte 512 is 3584 ^ 1, cut to 1.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    VideoFrame frame = VideoFrame::raw(800, 800, 3200, px);
    const int n = 200;
    tjhandle tj = tjInitCompress();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // A null pointer with size 0 makes TurboJPEG allocate the output itself, so each timed
        // pass includes that allocation and must release it with tjFree.
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, px.data(), 800, 3200, 800, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 75, 0);
        tjFree(jpeg);
    }
    double encode = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    tjDestroy(tj);
    // Restarted only after tjDestroy, so the compressor's teardown counts in neither figure.
    t0 = Clock::now();
    // Sums the Base64 lengths over the n passes; the printout divides by n for the mean per photo.
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        std::string jpeg = compose_jpeg(frame);
        total += base64(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()).size();
    }
    double whole = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    std::printf("TurboJPEG encode alone:          %.2f ms\n", encode);
    std::printf("compose + encode + Base64:       %.2f ms (%.2f x the encode alone, %zu Base64 bytes)\n", whole,
                whole / encode, total / n);
}
