// Video stream sender: headers, rows from the frame, skipped frames, numbering across clients.
#include <gtest/gtest.h>

#include "quorvin_unity/video_stream.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_unity::video_stream;
using namespace std::chrono_literals;
using namespace testsupport;
using quorvin_utils::Crop;

// Checks the video link by reading headers and pixels back from a loopback client. Each pixel of
// the test picture holds its own coordinates, so a received pixel shows which place in the frame
// it came from. The crop is a global that the sender reads through crop() for each frame, which
// lets a test change it while the sender runs.
static Crop g_crop{279, 560, 800, 800};
static Crop crop() { return g_crop; }

// The top byte is widened to unsigned first, because shifting it as an int could reach the sign
// bit.
static uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Pixel (x, y) holds (x & 255, y & 255, x >> 8, y >> 8).
static VideoFrame pattern() {
    std::vector<uint8_t> d(1920 * 1080 * 4);
    for (uint32_t y = 0; y < 1080; ++y)
        for (uint32_t x = 0; x < 1920; ++x) {
            // For x = 1359 the low byte is 79 and the high byte 5, as 5 * 256 + 79 = 1359.
            uint8_t* p = &d[(y * 1920 + x) * 4];
            p[0] = x & 255;
            p[1] = y & 255;
            p[2] = x >> 8;
            p[3] = y >> 8;
        }
    return VideoFrame::raw(1920, 1080, 1920 * 4, std::move(d));
}

struct Frame {
    uint32_t number, size, row, width, top, left;
    std::vector<uint8_t> pixels;
};

static std::optional<Frame> read_video(int fd) {
    uint8_t h[24];
    if (!recv_exact(fd, h, 24)) return std::nullopt;
    Frame f{u32(h), u32(h + 4), u32(h + 8), u32(h + 12), u32(h + 16), u32(h + 20), {}};
    // The header's size decides how much is read, so a wrong size would also shift the start of
    // the next header.
    f.pixels.resize(f.size);
    if (f.size && !recv_exact(fd, f.pixels.data(), f.size)) return std::nullopt;
    return f;
}

struct Sender {
    int port = free_port();
    quorvin_core::BufOutput<VideoFrame> frames;
    Sender() {
        // An earlier test may have left another crop behind, so it is reset before the worker
        // starts.
        g_crop = Crop{279, 560, 800, 800};
        RgbaNetSender s(crop, static_cast<uint16_t>(port));
        quorvin_core::connect(frames, s.buf_input());
        start_worker(std::move(s));
    }
};

TEST(VideoSender, HeaderAndRowsFromTheFrame) {
    Sender s;
    int c = connect_loopback(s.port);
    std::this_thread::sleep_for(100ms);
    s.frames.send(pattern());
    auto f = read_video(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->number, 0u);
    // 800 rows of 800 * 4 = 3200 bytes, 2,560,000 in all.
    EXPECT_EQ(f->size, 800u * 3200);
    EXPECT_EQ(f->row, 3200u);
    EXPECT_EQ(f->width, 800u);
    EXPECT_EQ(f->top, 279u);
    EXPECT_EQ(f->left, 560u);
    auto px = [&](size_t x, size_t y) {
        const uint8_t* p = &f->pixels[y * 3200 + x * 4];
        return std::make_pair(p[0] | (p[2] << 8), p[1] | (p[3] << 8));
    };
    EXPECT_EQ(px(0, 0), std::make_pair(560, 279));
    // The last pixel lies at 560 + 799 = 1359 across and 279 + 799 = 1078 down.
    EXPECT_EQ(px(799, 799), std::make_pair(1359, 1078));
    close(c);
}

TEST(VideoSender, CropShapesAndSkippedFrames) {
    Sender s;
    int c = connect_loopback(s.port);
    std::this_thread::sleep_for(100ms);
    // Crop is {top, left, width, height}; the pattern's pixel (x, y) holds x and y.
    struct Case {
        Crop crop;
        // The header's expected width and payload size. Width 805 rounds down to 800 and 10 to 0;
        // from left 1800 only 120 columns remain, which round to 112; from top 1000 only 80 rows
        // remain.
        uint32_t width, size;
    } cases[] = {
        {{279, 560, 805, 800}, 800, 800 * 3200},     {{279, 560, 10, 800}, 0, 0}, {{279, 560, 800, 0}, 800, 0},
        {{279, 1800, 800, 800}, 112, 112 * 4 * 800},  // past the right edge: fitted
        {{1000, 560, 800, 800}, 800, 800 * 4 * 80},   // below the bottom: fitted
    };
    auto px = [](const Frame& f, size_t x, size_t y) {
        const uint8_t* p = &f.pixels[y * f.row + x * 4];
        return std::make_pair(p[0] | (p[2] << 8), p[1] | (p[3] << 8));
    };
    uint32_t n = 0;
    for (auto& cs : cases) {
        // Changed only after the previous picture was read in full, so the new crop applies from
        // the next picture on.
        g_crop = cs.crop;
        s.frames.send(VideoFrame());  // no pixel data: nothing on the wire, number unchanged
        s.frames.send(pattern());
        auto f = read_video(c);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->number, n++);
        EXPECT_EQ(f->width, cs.width);
        EXPECT_EQ(f->size, cs.size);
        EXPECT_EQ(f->top, cs.crop.top);
        EXPECT_EQ(f->left, cs.crop.left);
        // An empty crop has no corner to compare, and its row size may be zero, which must not be
        // divided by.
        if (f->size) {
            size_t rows = f->size / f->row;
            int top = static_cast<int>(cs.crop.top), left = static_cast<int>(cs.crop.left);
            EXPECT_EQ(px(*f, 0, 0), std::make_pair(left, top));
            EXPECT_EQ(px(*f, f->width - 1, rows - 1),
                      std::make_pair(left + static_cast<int>(f->width) - 1, top + static_cast<int>(rows) - 1));
        }
    }
    close(c);
}

TEST(VideoSender, FrameNumbersContinueAcrossClients) {
    LogCapture log;
    Sender s;
    int a = connect_loopback(s.port);
    std::this_thread::sleep_for(100ms);
    for (uint32_t i = 0; i < 2; ++i) {
        s.frames.send(pattern());
        EXPECT_EQ(read_video(a)->number, i);
    }
    close(a);
    // A write just after the close can still succeed, so pictures are sent until one fails.
    for (int i = 0; i < 50 && log.count("Disconnected ") == 0; ++i) {
        s.frames.send(pattern());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(log.count("Disconnected "), 1u);
    int b = connect_loopback(s.port);
    std::this_thread::sleep_for(100ms);
    s.frames.send(pattern());
    auto f = read_video(b);
    ASSERT_TRUE(f);
    // Numbers 0 and 1 went to the first client. The next is 2 if the first write after the close
    // failed, or 3 if one more picture was still taken.
    EXPECT_GE(f->number, 2u);
    EXPECT_LE(f->number, 3u);  // the number of the frame whose write failed
    close(b);
}
