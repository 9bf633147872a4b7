// VideoFrame: deep copies of both kinds, crop geometry, clamping and the rect form.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/videoframe.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace quorvin_utils;

// A packed RGBA frame whose pixel (x, y) holds bytes (x, y, x>>8, y>>8).
static VideoFrame pattern(uint32_t w, uint32_t h, size_t pad = 0) {
    size_t stride = 4 * w + pad;
    std::vector<uint8_t> d(stride * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &d[y * stride + 4 * x];
            p[0] = x & 0xFF;
            p[1] = y & 0xFF;
            p[2] = x >> 8;
            p[3] = y >> 8;
        }
    return VideoFrame::raw(w, h, stride, std::move(d));
}

static std::pair<uint32_t, uint32_t> xy_at(const VideoFrame& f, size_t x, size_t y) {
    const uint8_t* p = f.data().data() + y * f.stride() + 4 * x;
    return {p[0] | (p[2] << 8), p[1] | (p[3] << 8)};
}

TEST(VideoFrame, CropTakesRowsFromTopLeftAndPacksThem) {
    VideoFrame f = pattern(1920, 1080, 64);
    VideoFrame c = f.crop(Crop{279, 560, 800, 800});
    EXPECT_TRUE(c.is_raw());
    EXPECT_EQ(c.width(), 800u);
    EXPECT_EQ(c.height(), 800u);
    EXPECT_EQ(c.stride(), 3200u);
    EXPECT_EQ(c.data().size(), 3200u * 800);
    EXPECT_EQ(xy_at(c, 0, 0), std::make_pair(560u, 279u));
    EXPECT_EQ(xy_at(c, 799, 799), std::make_pair(1359u, 1078u));
}

TEST(VideoFrame, CropGeometryCases) {
    struct Case {
        Crop crop;
        uint32_t w, h;
        size_t stride;
    } cases[] = {
        {{0, 0, 100, 10}, 96, 10, 384},      // width rounded down to 16
        {{0, 0, 15, 10}, 0, 10, 0},          // below 16: no bytes
        {{0, 0, 64, 0}, 64, 0, 256},         // height 0: no bytes
        {{1000, 0, 64, 200}, 64, 80, 256},   // reaches below the frame: clamped
        {{0, 1900, 64, 10}, 16, 10, 64},     // reaches past the right edge: clamped
        {{5000, 5000, 64, 10}, 64, 0, 256},  // entirely outside: empty
    };
    VideoFrame f = pattern(1920, 1080);
    for (auto& c : cases) {
        VideoFrame r = f.crop(c.crop);
        EXPECT_EQ(r.width(), c.w);
        EXPECT_EQ(r.height(), c.h);
        EXPECT_EQ(r.stride(), c.stride);
        EXPECT_EQ(r.data().size(), size_t{c.w} * 4 * c.h);
    }
    VideoFrame clamped = f.crop(Crop{1000, 0, 64, 200});
    EXPECT_EQ(xy_at(clamped, 0, 79), std::make_pair(0u, 1079u));
}

TEST(VideoFrame, CropOfEmptyFrameWithHeightZero) {
    VideoFrame e;
    VideoFrame r = e.crop(Crop{0, 0, 100, 0});
    EXPECT_TRUE(r.is_raw());
    EXPECT_EQ(r.width(), 96u);
    EXPECT_EQ(r.height(), 0u);
    EXPECT_TRUE(r.data().empty());
}

TEST(VideoFrame, CropOfShortRawDataNeverReadsPastIt) {
    VideoFrame f = VideoFrame::raw(64, 100, 256, std::vector<uint8_t>(256 * 10));
    VideoFrame r = f.crop(Crop{0, 0, 64, 100});
    EXPECT_EQ(r.height(), 10u);
}

TEST(VideoFrame, FfmpegCopyIsDeepAndOutlivesSource) {
    AVFramePtr src = alloc_frame();
    src->format = AV_PIX_FMT_RGBA;
    src->width = 64;
    src->height = 8;
    ASSERT_GE(av_frame_get_buffer(src.get(), 32), 0);
    for (int y = 0; y < 8; ++y) std::memset(src->data[0] + y * src->linesize[0], y, 256);
    src->pts = 42;
    auto original = std::make_unique<VideoFrame>(VideoFrame::from_ffmpeg(std::move(src)));
    VideoFrame copy = *original;
    ASSERT_NE(copy.ffmpeg(), nullptr);
    EXPECT_NE(copy.ffmpeg(), original->ffmpeg());
    original.reset();
    EXPECT_EQ(copy.width(), 64u);
    EXPECT_EQ(copy.ffmpeg()->pts, 42);
    EXPECT_EQ(copy.data()[7 * copy.stride() + 100], 7);
}

TEST(VideoFrame, FfmpegFrameWithoutPlanesIsOutOfBounds) {
    VideoFrame f = VideoFrame::from_ffmpeg(alloc_frame());
    EXPECT_THROW(f.stride(), quorvin_core::Error);
    EXPECT_THROW(f.data(), quorvin_core::Error);
}

TEST(VideoFrame, EmptyAndRawCopies) {
    VideoFrame e;
    VideoFrame e2 = e;
    EXPECT_TRUE(e2.is_empty());
    EXPECT_EQ(e2.width(), 0u);
    EXPECT_TRUE(e2.data().empty());
    VideoFrame r = pattern(16, 2);
    VideoFrame r2 = r;
    EXPECT_NE(r.data().data(), r2.data().data());
    EXPECT_TRUE(std::equal(r.data().begin(), r.data().end(), r2.data().begin()));
}

TEST(Crop, RectIsFloatPositionAndSize) { EXPECT_EQ((Crop{10, 20, 30, 40}.rect()), (Rect{20.f, 10.f, 30.f, 40.f})); }
