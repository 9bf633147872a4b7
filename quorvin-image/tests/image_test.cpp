// Source selection, still pictures and looped video files.
#include <gtest/gtest.h>

#include <atomic>

#include "media.hpp"
#include "quorvin_image/ffmpeg/webcam.hpp"
#include "quorvin_image/image.hpp"

using namespace quorvin_image::image;
using namespace std::chrono_literals;
using quorvin_core::BufInput;
using testsupport::start_worker;

enum Kind { None = -1, StreamK = 0, WebCamK = 1, SingleK = 2, LocalK = 3, NoSourceK = 4 };

TEST(ImageSelection, ClassifiesTheStreamSetting) {
    std::string jpg = media::make("still.jpg", "-f lavfi -i smptebars=size=640x360 -frames:v 1");
    struct Case {
        std::string stream;
        Kind want;
    } cases[] = {
        {"", NoSourceK},
        {"     ", NoSourceK},
        {" \t\n", NoSourceK},
        {"udp://", StreamK},
        {"udp://127.0.0.1:5000", StreamK},
        {"rtsp://cam/stream", StreamK},
        {" rtsp://cam/stream", None},
        {"udp:/", None},
        {"rtsp:/", None},
        {"webcam:/", None},
        {"webcam://", WebCamK},
        {"webcam://dev/video0", WebCamK},
        {"Webcam://dev/video0", None},
        {"file://" + jpg, SingleK},
        {"file://x.JPG", None},
        {"file://x.jpeg", None},
        {"file://x.png", None},
        {"file://clip.mp4", LocalK},
        {"file://clip.MP4", None},
        // Cameras that serve their pictures over HTTP are network streams.
        {"http://x/y.mp4", StreamK},
        {"http://cam/video.mjpg", StreamK},
        {"https://user:pass@cam/stream", StreamK},
        {"http:/cam", None},
        {"HTTP://cam/video.mjpg", None},
    };
    for (auto& c : cases) {
        auto image = Image::create(c.stream);
        int kind = image ? static_cast<int>(image->source().index()) : None;
        EXPECT_EQ(kind, c.want) << "'" << c.stream << "'";
    }
}

TEST(ImageSelection, UnreadableStillPictureFailsNamingTheFile) {
    testsupport::TempDir dir;
    auto bad = dir.write("bad.jpg", "not a jpeg");
    EXPECT_THROW(Image::create("file://" + (dir.path / "missing.jpg").string()), quorvin_core::Error);
    try {
        Image::create("file://" + bad.string());
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    }
}

TEST(ImageSelection, WorkerNamesPerSource) {
    std::string jpg = media::make("still.jpg", "-f lavfi -i smptebars=size=640x360 -frames:v 1");
    struct Case {
        std::string stream;
        std::vector<std::string> names;
    } cases[] = {
        {"udp://127.0.0.1:9", {"ffmpeg_input", "ffmpeg_decoder", "ffmpeg_converter"}},
        {"webcam://dev/video0", {"ffmpeg_cam_input"}},
        {"file://" + jpg, {"single_image_input"}},
        {"file://clip.mp4", {"local_video_input"}},
        {"   ", {}},
    };
    for (auto& c : cases) {
        quorvin_core::Supervisor s;
        s.add_group(*Image::create(c.stream));
        std::vector<std::string> names;
        for (size_t i = 0; i < s.size(); ++i) names.push_back(s.name_at(i));
        EXPECT_EQ(names, c.names) << c.stream;
    }
}

TEST(ImageSelection, NoSourceKeepsItsIdleOutputAlive) {
    auto image = Image::create("  ");
    BufInput<VideoFrame> consumer;
    quorvin_core::connect(image->buf_output(), consumer);
    quorvin_core::Supervisor s;
    s.add_group(std::move(*image));
    image.reset();
    EXPECT_EQ(consumer.recv_timeout(50ms), nullptr);  // waits; the link is not broken
}

TEST(SingleImage, RepeatsPackedRgbaEvery200ms) {
    std::string jpg = media::make("still.jpg", "-f lavfi -i smptebars=size=640x360 -frames:v 1");
    auto image = Image::create("file://" + jpg);
    auto& worker = std::get<Image::SingleImage>(const_cast<Image::Source&>(image->source())).worker;
    EXPECT_TRUE(worker.frame().is_raw());
    EXPECT_EQ(worker.frame().width(), 640u);
    EXPECT_EQ(worker.frame().stride(), 640u * 4);
    BufInput<VideoFrame> in;
    quorvin_core::connect(worker.buf_output(), in);
    start_worker(std::move(worker));
    auto start = std::chrono::steady_clock::now();
    int n = 0;
    while (std::chrono::steady_clock::now() - start < 1050ms) {
        if (in.recv_timeout(100ms)) ++n;
    }
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 7);
    // Colour bars: the top-left bar is grey-white, not black.
    EXPECT_GT(in.read()->data()[4 * 10 + 640 * 4 * 10], 150);
}

TEST(LocalVideo, PictureInterval) {
    EXPECT_EQ(picture_interval_ms(25, 1), 40);
    EXPECT_EQ(picture_interval_ms(50, 1), 20);
    EXPECT_EQ(picture_interval_ms(30000, 1001), 33);
    EXPECT_EQ(picture_interval_ms(0, 0), std::nullopt);
    EXPECT_EQ(picture_interval_ms(-25, 1), std::nullopt);
}

TEST(LocalVideo, LoopsWithoutLongPause) {
    std::string mp4 = media::testsrc_mp4(1);
    LocalVideoWorker worker(mp4);
    BufInput<VideoFrame> in;
    quorvin_core::connect(worker.buf_output(), in);
    auto end = start_worker(std::move(worker));
    int n = 0;
    auto longest = 0ms;
    auto last = std::chrono::steady_clock::now();
    auto start = last;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        const VideoFrame* f = in.recv_timeout(500ms);
        ASSERT_NE(f, nullptr) << end->message();
        EXPECT_EQ(f->ffmpeg()->format, AV_PIX_FMT_RGBA);
        auto now = std::chrono::steady_clock::now();
        if (n > 0) longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
        ++n;
    }
    EXPECT_GT(n, 30);           // the 25-picture file played more than once
    EXPECT_LT(n, 80);           // paced, not as fast as possible
    EXPECT_LT(longest, 200ms);  // no pause at the loop point
}

// The clip's loop point is a cut: the handler hears of each one, before the first picture of
// the next pass.
TEST(LocalVideo, EachLoopIsACut) {
    static std::atomic<int> cuts{0};
    cuts = 0;
    std::string mp4 = media::testsrc_mp4(1);  // 25 pictures, a second
    LocalVideoWorker worker(mp4, nullptr, [] { ++cuts; });
    BufInput<VideoFrame> in;
    quorvin_core::connect(worker.buf_output(), in);
    auto end = start_worker(std::move(worker));
    int pictures = 0;
    while (pictures < 60) {
        ASSERT_NE(in.recv_timeout(2s), nullptr) << end->message();
        ++pictures;
        if (pictures == 24) {
            EXPECT_EQ(cuts, 0);  // the first pass plays through
        } else if (pictures == 26) {
            EXPECT_EQ(cuts, 1);  // the second pass begins after the cut
        }
    }
    EXPECT_EQ(cuts, 2);
}

TEST(LocalVideo, MissingFileEndsTheWorker) {
    auto end = start_worker(LocalVideoWorker("/nonexistent/clip.mp4"));
    for (int i = 0; i < 100 && !end->has_ended(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(end->has_ended());
    EXPECT_NE(end->message().find("/nonexistent/clip.mp4"), std::string::npos);
}

// The clip's cadence: slots one interval apart on the clock; a late picture does not move
// the slots after it, a stall restarts the schedule from now instead of a burst.
TEST(LocalVideo, PacerKeepsTheCadenceAndRestartsAfterAStall) {
    using namespace std::chrono_literals;
    quorvin_image::image::Pacer pacer(40ms);
    const auto t0 = quorvin_image::image::Pacer::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds asked_at, due_at;
    } steps[] = {
        {0ms, 0ms},      // the first picture: at once
        {5ms, 40ms},     // decoded early: waits for its slot
        {55ms, 80ms},    // 15 ms late at 40: the next slot stays at 80
        {81ms, 120ms},   //
        {150ms, 160ms},  // late again by 30 ms: still on the grid
        {400ms, 400ms},  // a stall of 240 ms: the schedule restarts now, no burst of 6
        {401ms, 440ms},
    };
    for (const auto& s : steps) {
        auto due = pacer.next(t0 + s.asked_at);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(due - t0), s.due_at)
            << "asked at " << s.asked_at.count() << " ms";
    }
}

namespace {
using quorvin_image::ffmpeg::WebcamChoice;
using quorvin_image::ffmpeg::WebcamMode;
using Rates = std::vector<double>;
const Rates UVC_RATES{30, 24, 20, 15, 10, 7.5, 5};
}  // namespace

// The mode the kiosk takes of what real cameras offer: the older Logitech C920 (046d:082d, with
// H.264), the current C920 (046d:0892, MJPEG and YUYV only), a 640 x 480 YUYV-only camera, a
// 4K webcam (MJPEG up to 4096 x 2160, no H.264), one whose MJPEG 1080p is too slow; and the
// stream setting's own choices.
TEST(WebcamModes, TheKioskTakesWhatItShouldOfWhatCamerasOffer) {
    using quorvin_image::ffmpeg::choose_webcam_mode;
    using quorvin_image::ffmpeg::parse_webcam_setting;
    const std::vector<WebcamMode> old_c920 = {
        {"yuyv422", 640, 480, {30, 15}},        {"yuyv422", 1920, 1080, {5}}, {"yuyv422", 2304, 1536, {2}},
        {"h264", 640, 480, UVC_RATES},         {"h264", 1920, 1080, UVC_RATES},
        {"mjpeg", 1280, 720, UVC_RATES},       {"mjpeg", 1920, 1080, UVC_RATES}};
    const std::vector<WebcamMode> c920 = {{"yuyv422", 640, 480, {30, 15}},  {"yuyv422", 1280, 720, {10, 5}},
                                          {"yuyv422", 1920, 1080, {5}},     {"mjpeg", 640, 480, UVC_RATES},
                                          {"mjpeg", 1280, 720, UVC_RATES},  {"mjpeg", 1920, 1080, UVC_RATES}};
    const std::vector<WebcamMode> vga = {{"yuyv422", 320, 240, {30}}, {"yuyv422", 640, 480, {30, 15}}};
    const std::vector<WebcamMode> brio = {{"mjpeg", 4096, 2160, {30}},         {"mjpeg", 3840, 2160, {30}},
                                          {"mjpeg", 2560, 1440, {30}},         {"mjpeg", 1920, 1080, {60, 30, 24, 15}},
                                          {"mjpeg", 1280, 720, {90, 60, 30}},  {"yuyv422", 1920, 1080, {5}},
                                          {"nv12", 1920, 1080, {30}}};
    const std::vector<WebcamMode> slow = {{"mjpeg", 1920, 1080, {10, 5}}, {"mjpeg", 1280, 720, {30, 20}},
                                          {"yuyv422", 640, 480, {30}}};
    const std::vector<WebcamMode> thirty_or_fifteen = {{"mjpeg", 1280, 720, {30, 15}}};
    const std::vector<WebcamMode> h264_at_30 = {{"h264", 1920, 1080, {30}}, {"mjpeg", 1920, 1080, {30}}};
    const std::vector<WebcamMode> libcamerify = {{"nv12", 1920, 1080, {}}, {"yuyv422", 1280, 720, {}},
                                                 {"nv12", 4056, 3040, {}}};
    struct Case {
        const char* what;
        const std::vector<WebcamMode>& offered;
        std::string stream;
        WebcamChoice want;
    } cases[] = {
        {"older C920", old_c920, "webcam://dev/video0", {"h264", 1920, 1080, 20, "the camera offers H.264"}},
        {"current C920", c920, "webcam://dev/video0", {"mjpeg", 1920, 1080, 20, "the camera offers no H.264"}},
        {"VGA YUYV camera", vga, "webcam://dev/video0",
         {"yuyv422", 640, 480, 30, "the camera offers neither H.264 nor MJPEG"}},
        {"30 and 15 offered: the rate above 20", thirty_or_fifteen, "webcam://dev/video0",
         {"mjpeg", 1280, 720, 30, "the camera offers no H.264"}},
        {"H.264 at 30 only", h264_at_30, "webcam://dev/video0", {"h264", 1920, 1080, 30, "the camera offers H.264"}},
        {"Pi camera through libcamerify: no rates listed", libcamerify, "webcam://dev/video0",
         {"nv12", 1920, 1080, 20, "the camera offers neither H.264 nor MJPEG"}},
        {"4K webcam", brio, "webcam://dev/video0", {"mjpeg", 1920, 1080, 24, "the camera offers no H.264"}},
        {"MJPEG 1080p too slow", slow, "webcam://dev/video0", {"mjpeg", 1280, 720, 20, "the camera offers no H.264"}},
        {"as written", c920, "webcam://dev/video0?format=mjpeg&size=1280x720&rate=30",
         {"mjpeg", 1280, 720, 30, "as the stream setting asks"}},
        {"a format only", c920, "webcam://dev/video0?format=yuyv",
         {"yuyv422", 640, 480, 30, "as the stream setting asks"}},
        {"what the camera does not offer, as written", vga, "webcam://dev/video0?format=h264",
         {"h264", 1920, 1080, 20, "as the stream setting asks"}},
    };
    for (const Case& c : cases) {
        auto got = choose_webcam_mode(c.offered, parse_webcam_setting(c.stream));
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.want) << c.what << ": " << quorvin_image::ffmpeg::describe(*got) << " (" << got->reason
                                << ")";
    }
    EXPECT_FALSE(choose_webcam_mode({}, parse_webcam_setting("webcam://dev/video0")));
    EXPECT_EQ(quorvin_image::ffmpeg::describe(libcamerify[0]), "NV12 1920x1080: rates not listed");
    // Only sizes beyond 1920 x 1080, without rates: the smallest, asked for 20.
    auto large = choose_webcam_mode({{"nv12", 4056, 3040, {}}, {"nv12", 2028, 1520, {}}},
                                    parse_webcam_setting("webcam://dev/video0"));
    ASSERT_TRUE(large);
    EXPECT_EQ(*large, (WebcamChoice{"nv12", 2028, 1520, 20, "no mode up to 1920x1080 gives 15 pictures a second"}));
    EXPECT_EQ(quorvin_image::ffmpeg::describe(WebcamChoice{"mjpeg", 1920, 1080, 30, ""}), "MJPEG 1920x1080 at 30/s");
}

// A camera that slows down in dim light: two windows of 5 s well under its rate are one
// warning; back near its rate, one line; a short dip is nothing.
TEST(WebcamModes, ASlowedCameraIsNoticedOnceAndItsRecoveryToo) {
    using quorvin_image::ffmpeg::DeliveredRate;
    using Change = DeliveredRate::Change;
    DeliveredRate d;
    auto t = DeliveredRate::Clock::time_point{} + std::chrono::seconds(100);
    d.opened(30, t);
    std::vector<Change> changes;
    // Pictures at `rate` a second for `seconds`.
    auto run = [&](double rate, double seconds) {
        const auto step = std::chrono::duration_cast<DeliveredRate::Clock::duration>(std::chrono::duration<double>(1 / rate));
        for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
            t += step;
            if (Change c = d.picture(t); c != Change::None) changes.push_back(c);
        }
    };
    run(30, 10);
    run(7.5, 4);  // a dip within one window (10 to 15 s): nothing
    run(30, 11);
    EXPECT_TRUE(changes.empty());
    run(7.5, 11);  // two in a row
    ASSERT_EQ(changes, std::vector<Change>{Change::Slow});
    EXPECT_NEAR(d.measured(), 7.5, 0.5);
    run(7.5, 20);  // still slow: said once
    run(29, 11);
    EXPECT_EQ(changes, (std::vector<Change>{Change::Slow, Change::Recovered}));
    DeliveredRate unknown;
    unknown.opened(0, t);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(unknown.picture(t + std::chrono::seconds(i)), Change::None);
}

// The device path ends before '?'; what follows is read strictly, and a mistake is named.
TEST(WebcamModes, TheSettingIsReadStrictly) {
    using quorvin_image::ffmpeg::parse_webcam_setting;
    auto s = parse_webcam_setting("webcam://dev/video2?format=mjpeg&size=1280x720&rate=29.97");
    EXPECT_EQ(s.device, "//dev/video2");
    EXPECT_EQ(s.format, "mjpeg");
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(s.rate, 29.97);
    EXPECT_EQ(parse_webcam_setting("webcam://dev/video0").device, "//dev/video0");
    struct Case {
        const char* stream;
        const char* named;
    } cases[] = {
        {"webcam://dev/video0?size=1280", "size `1280`"},
        {"webcam://dev/video0?rate=fast", "rate `fast`"},
        {"webcam://dev/video0?rate=0", "rate `0`"},
        {"webcam://dev/video0?colour=red", "unknown key `colour`"},
        {"webcam://dev/video0?format=mj;peg", "format `mj;peg`"},
    };
    for (const Case& c : cases) {
        try {
            parse_webcam_setting(c.stream);
            ADD_FAILURE() << c.stream << " was taken";
        } catch (const quorvin_core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}
