// The cameras integrators bring, through the stream pipeline: H.265 and MJPEG over RTSP,
// MJPEG over HTTP, a camera set to another codec while the kiosk runs, key frames far apart,
// and a codec this FFmpeg cannot decode.
#include <gtest/gtest.h>

#include <algorithm>

#include "media.hpp"
#include "quorvin_image/blank.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_utils/text.hpp"

using namespace quorvin_image::ffmpeg;
using namespace std::chrono_literals;
using media::start_pipeline;
using quorvin_utils::VideoFrame;
using testsupport::Child;
using testsupport::LogCapture;

namespace {

// A picture of `w` x `h` within `timeout`, or the reason there was none.
testing::AssertionResult picture_of(quorvin_core::BufInput<VideoFrame>& in, uint32_t w, uint32_t h,
                                    std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    uint32_t last_w = 0, last_h = 0;
    while (std::chrono::steady_clock::now() < end) {
        const VideoFrame* f = in.recv_timeout(500ms);
        if (!f) continue;
        last_w = f->width();
        last_h = f->height();
        if (last_w == w && last_h == h) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no " << w << "x" << h << " picture (the last was " << last_w << "x"
                                       << last_h << ")";
}

std::string h265_mp4() {
    return media::make("h265.mp4",
                       "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx265 -preset ultrafast "
                       "-x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1");
}

std::string mjpeg_mov() {
    return media::make("mjpeg.mov", "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p");
}

// A folder of JPEG pictures for the HTTP camera: one colour (MJPEG is full range: a
// converter that took it for limited range would change the colour).
constexpr uint8_t COLOUR[3] = {0x30, 0x80, 0xC0};
std::string jpeg_folder() {
    std::string folder = (media::dir().path / "jpegs").string();
    std::filesystem::create_directories(folder);
    media::make("jpegs/%03d.jpg", "-f lavfi -i color=c=0x3080C0:size=640x480:rate=25 -t 1 -q:v 2");
    return folder;
}

}  // namespace

// Each camera's stream is decoded with its own codec, named once when it opens, with its size
// and rate, and in the camera's figures.
TEST(Cameras, EveryCodecACameraSends) {
    setup(true);
    struct Case {
        const char* what;
        std::string codec;
        uint32_t w, h;
    } cases[] = {{"h265", "hevc", 1280, 720}, {"jpeg", "mjpeg", 1280, 720}, {"http", "mjpeg", 640, 480}};
    for (const Case& c : cases) {
        LogCapture log("quorvin_image=info");
        int port = testsupport::free_port();
        std::unique_ptr<Child> server;
        std::string url;
        if (c.what == std::string("http")) {
            server = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/python3", HTTP_CAMERA, jpeg_folder(), std::to_string(port)});
            url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/video.mjpg";
        } else {
            std::string file = c.what == std::string("h265") ? h265_mp4() : mjpeg_mov();
            server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", RTSP_SERVER, file,
                                                                      std::to_string(port), "tcp", c.what});
            url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
        }
        ASSERT_TRUE(server->wait_for_output("ready", 10s)) << server->output();
        auto in = start_pipeline(url);
        EXPECT_TRUE(picture_of(*in, c.w, c.h, 20s)) << c.what << ": " << log.text() << server->output();
        if (c.what == std::string("http")) {
            const VideoFrame* f = in->recv_timeout(2s);
            ASSERT_NE(f, nullptr);
            const uint8_t* centre = f->row(240, 320);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(centre[k], COLOUR[k], 6) << "channel " << k;
        }
        std::string shown = quorvin_utils::redacted_address(url);
        EXPECT_EQ(log.count(fmt::format("Started FFMPEG stream {} ({} {}x{}, 25/s)", shown, c.codec, c.w, c.h)), 1u)
            << c.what << ": " << log.text();
        EXPECT_EQ(log.count("secret"), 0u) << c.what;
        auto info = quorvin_image::CAMERA_STATS().info();
        EXPECT_EQ(info.codec, c.codec) << c.what;
        EXPECT_EQ(info.width, c.w) << c.what;
        EXPECT_EQ(log.count("Error while decoding"), 0u) << c.what << ": " << log.text();
    }
    quorvin_core::log::set_directives("");
}

// A camera set to another codec and size while the kiosk runs: its stream goes silent, is
// reopened, and the new stream is decoded with its own codec.
TEST(Cameras, AStreamThatChangesItsCodecWorksAfterTheReopening) {
    setup(true);
    LogCapture log("quorvin_image=info");
    int port = testsupport::free_port();
    std::string url = "udp://127.0.0.1:" + std::to_string(port);
    std::string h264 = media::testsrc_mp4(2);
    auto sender = std::make_unique<Child>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", h264, "-c", "copy", "-f", "mpegts",
        url + "?pkt_size=1316"});
    auto in = start_pipeline(url);
    ASSERT_TRUE(picture_of(*in, 1920, 1080, 20s)) << log.text();
    sender.reset();  // the camera restarts with its new settings
    sender = std::make_unique<Child>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", h265_mp4(), "-c", "copy", "-f",
        "mpegts", url + "?pkt_size=1316"});
    EXPECT_TRUE(picture_of(*in, 1280, 720, 30s)) << log.text();
    EXPECT_EQ(log.count("is now hevc 1280x720, 25/s (it was h264 1920x1080, 25/s)"), 1u) << log.text();
    quorvin_core::log::set_directives("");
}

// A camera whose key frames are 8 s apart (the "smart" codec modes of many IP cameras): its
// open waits for one, and that is no silence: the stream is not reopened.
TEST(Cameras, KeyFramesFarApartAreNoSilence) {
    setup(true);
    LogCapture log("quorvin_image=info");
    int port = testsupport::free_port();
    std::string url = "udp://127.0.0.1:" + std::to_string(port);
    Child sender({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "200", "-keyint_min", "200", "-sc_threshold", "0",
                  "-f", "mpegts", url + "?pkt_size=1316"});
    std::this_thread::sleep_for(1s);  // the sender's first key frame has gone by
    auto in = start_pipeline(url);
    ASSERT_TRUE(picture_of(*in, 640, 360, 20s)) << log.text();
    const uint64_t pictures = quorvin_image::CAMERA_STATS().pictures.total();
    std::this_thread::sleep_for(8s);  // past the next key frame
    EXPECT_GT(quorvin_image::CAMERA_STATS().pictures.total(), pictures + 100);
    EXPECT_EQ(log.count("No picture from " + url), 0u) << log.text();
    EXPECT_EQ(log.count("Started FFMPEG stream " + url), 1u) << log.text();
    quorvin_core::log::set_directives("");
}

// A stream whose codec this FFmpeg cannot decode: one error line naming why, the service
// status says it, and it is tried again at the longest wait (the camera's settings may change).
TEST(Cameras, ACodecThatCannotBeDecodedIsNamedOnceAndTriedAgain) {
    setup(true);
    LogCapture log("quorvin_image=debug");
    std::string folder = (media::dir().path / "unknown").string();
    std::filesystem::create_directories(folder);
    // The Commodore 64's video: FFmpeg has an encoder for it and no decoder.
    media::make("unknown/a64.mkv", "-f lavfi -i testsrc=size=320x200:rate=5 -t 2 -c:v a64multi -f matroska");
    int port = testsupport::free_port();
    Child server({"/usr/bin/python3", HTTP_CAMERA, folder, std::to_string(port)});
    ASSERT_TRUE(server.wait_for_output("ready", 10s)) << server.output();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a64.mkv";
    auto end = testsupport::start_worker(FfmpegInput(url));
    for (int i = 0; i < 300 && log.count("(try 2): the same again") == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("Cannot use " + url + ": its video (320x200) is a codec unknown to this FFmpeg"), 1u)
        << log.text();
    EXPECT_EQ(log.count("(try 2): the same again"), 1u) << log.text();
    EXPECT_TRUE(quorvin_image::CAMERA_STATS().waiting.load());
    EXPECT_FALSE(end->has_ended()) << end->message();
    quorvin_core::log::set_directives("");
}

// Hardware decoding asked for on a machine that has none (this one): each method that
// cannot be set up is one warning naming it and why, and the camera's pictures come all the
// same, decoded in software.
TEST(Cameras, AMissingHardwareDecoderFallsBackToSoftware) {
    setup(true);
    struct Case {
        const char* method;
        const char* named;  // what the warning names
    } cases[] = {{"vaapi", "vaapi: "}, {"v4l2m2m", "v4l2m2m: "}, {"auto", "vaapi: "}};
    for (const Case& c : cases) {
        // A camera of its own for each (a stream's port takes one reader).
        std::string url = "udp://127.0.0.1:" + std::to_string(testsupport::free_port());
        Child sender({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", media::testsrc_mp4(2),
                      "-c", "copy", "-f", "mpegts", url + "?pkt_size=1316"});
        LogCapture log("quorvin_image=info");
        set_hwaccel(c.method);
        auto in = start_pipeline(url);
        EXPECT_TRUE(picture_of(*in, 1920, 1080, 20s)) << c.method << ": " << log.text();
        EXPECT_EQ(log.count(fmt::format("Hardware decoding ({}) cannot be set up: ", c.method)), 1u)
            << c.method << ": " << log.text();
        EXPECT_EQ(log.count(c.named), 1u) << log.text();
        EXPECT_EQ(log.count("decoding in software from now on"), 1u) << log.text();
        EXPECT_FALSE(hardware_in_use());
    }
    set_hwaccel("none");
    quorvin_core::log::set_directives("");
}

namespace {
// The first picture of a file, as decoded (its own pixel format).
AVFramePtr first_picture(const std::string& path) {
    FormatContextPtr ctx = open_input(path, nullptr, {});
    int index = video_stream(ctx.get(), path);
    CodecContextPtr decoder = open_decoder(*ctx->streams[index]->codecpar);
    AVFramePtr got;
    while (!got) {
        AVPacketPtr packet = alloc_packet();
        if (av_read_frame(ctx.get(), packet.get()) < 0) break;
        decode_packet(decoder.get(), packet.get(), [&](AVFramePtr p) { got = got ? std::move(got) : std::move(p); });
    }
    return got;
}
}  // namespace

// A camera that shows nothing (a black picture; a capped lens's dark noise, which is not
// black; a white wall) is told from one that shows a scene (the photograph of a person, with
// noise; dimmed; colour bars), whatever the picture's format; and a stretch of blank pictures
// is reported once it has lasted the alarm's time, and its end once.
TEST(Cameras, ABlankCameraIsToldFromAScene) {
    struct Case {
        const char* name;
        std::string input, filter;
        bool blank;
    } cases[] = {
        {"black", "-f lavfi -i color=black:size=1280x720", "", true},
        {"capped lens", "-f lavfi -i color=0x101010:size=1280x720", "noise=alls=30:allf=t", true},
        {"white wall", "-f lavfi -i color=0xd0d0d0:size=1280x720", "noise=alls=20:allf=t", true},
        {"a person", std::string("-i ") + PERSON_JPG, "scale=1280:720,noise=alls=20:allf=t", false},
        {"a person, dimmed", std::string("-i ") + PERSON_JPG, "scale=1280:720,eq=brightness=-0.35", false},
        {"colour bars", "-f lavfi -i smptebars=size=1280x720", "", false},
    };
    for (const Case& c : cases) {
        for (const char* format : {"yuv420p", "nv12", "yuyv422"}) {
            std::string name = fmt::format("blank-{}-{}.nut", c.name, format);
            std::replace(name.begin(), name.end(), ' ', '_');
            std::string vf = (c.filter.empty() ? "" : c.filter + ",") + "format=" + format;
            std::string path = media::make(name, c.input + " -frames:v 1 -vf " + vf + " -c:v rawvideo");
            AVFramePtr picture = first_picture(path);
            ASSERT_TRUE(picture) << name;
            std::optional<double> spread = quorvin_image::picture_spread(picture.get());
            ASSERT_TRUE(spread) << name;
            EXPECT_EQ(*spread < quorvin_image::BLANK_SPREAD, c.blank) << name << ": spread " << *spread;
        }
    }
    LogCapture log("quorvin_image=info");
    quorvin_image::BlankWatch::set_alarm(60s);
    quorvin_image::BlankWatch watch;
    auto t = quorvin_image::BlankWatch::Clock::now();
    watch.picture(0.5, t);
    watch.picture(0.5, t + 59s);
    EXPECT_FALSE(watch.blank());
    watch.picture(0.5, t + 61s);
    EXPECT_TRUE(watch.blank());
    EXPECT_TRUE(quorvin_image::CAMERA_STATS().blank.load());
    watch.picture(0.5, t + 90s);
    watch.picture(40.0, t + 95s);
    EXPECT_FALSE(watch.blank());
    EXPECT_FALSE(quorvin_image::CAMERA_STATS().blank.load());
    EXPECT_EQ(log.count("The camera has shown nothing for 60 s"), 1u) << log.text();
    EXPECT_EQ(log.count("The camera shows a picture again after 95 s of nothing"), 1u) << log.text();
    // Pictures are measured five times a second, whatever the camera's rate.
    int measured = 0;
    for (int i = 0; i < 250; ++i) measured += watch.due(t + i * 40ms);  // 10 s at 25 pictures a second
    EXPECT_EQ(measured, 50);
    quorvin_core::log::set_directives("");
}

// Dark from bright: a capped lens on a sensor at full gain (strong noise, which 16-pixel
// blocks let through as content) is blank; a plain, evenly lit backdrop with nobody in front
// (a photo booth's) is an even, bright picture: one INFO line after the alarm's time, no
// blank alarm; a person in front of it is neither.
TEST(Cameras, ADarkUniformPictureIsBlankABrightOneIsAnEmptyBooth) {
    struct Case {
        const char* name;
        std::string input, filter;
        bool uniform, dark;
    } cases[] = {
        {"capped lens at full gain", "-f lavfi -i color=0x141414:size=1280x720", "noise=alls=100:allf=t", true, true},
        {"capped lens, VGA", "-f lavfi -i color=0x141414:size=640x480", "noise=alls=100:allf=t", true, true},
        {"evenly lit backdrop", "-f lavfi -i color=0xc8c8c8:size=1920x1080", "noise=alls=20:allf=t", true, false},
        {"a person before the backdrop", std::string("-i ") + PERSON_JPG,
         "scale=640:640,pad=1280:720:320:40:color=0xc8c8c8,noise=alls=20:allf=t", false, false},
    };
    for (const Case& c : cases) {
        std::string name = fmt::format("booth-{}.nut", c.name);
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), ',', '_');
        std::string path = media::make(name, c.input + " -frames:v 1 -vf " + c.filter + ",format=yuv420p -c:v rawvideo");
        AVFramePtr picture = first_picture(path);
        ASSERT_TRUE(picture) << name;
        auto m = quorvin_image::picture_measure(picture.get());
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->spread < quorvin_image::BLANK_SPREAD, c.uniform) << name << ": spread " << m->spread;
        if (c.uniform) {
            EXPECT_EQ(m->mean < quorvin_image::DARK_MEAN, c.dark) << name << ": mean " << m->mean;
        }
    }
    LogCapture log("quorvin_image=info");
    quorvin_image::BlankWatch::set_alarm(60s);
    quorvin_image::BlankWatch watch;
    auto t = quorvin_image::BlankWatch::Clock::now();
    const quorvin_image::PictureMeasure backdrop{2.0, 200.0}, person{40.0, 150.0};
    watch.picture(backdrop, t);
    watch.picture(backdrop, t + 61s);
    EXPECT_FALSE(watch.blank());
    EXPECT_TRUE(watch.even());
    EXPECT_FALSE(quorvin_image::CAMERA_STATS().blank.load());
    watch.picture(person, t + 70s);
    EXPECT_FALSE(watch.even());
    EXPECT_EQ(log.count("The camera has shown an even, bright picture for 60 s"), 1u) << log.text();
    EXPECT_EQ(log.count("The camera has shown nothing"), 0u) << log.text();
    quorvin_core::log::set_directives("");
}
