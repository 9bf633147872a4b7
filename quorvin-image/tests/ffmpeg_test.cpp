// FFmpeg pipeline: set-up text, decode/convert of real H.264 files, UDP and RTSP streams.
#include <gtest/gtest.h>

#include <cmath>

#include "media.hpp"
#include "quorvin_image/ffmpeg/cam.hpp"
#include "quorvin_image/image.hpp"
#include "quorvin_image/stats.hpp"

using namespace quorvin_image::ffmpeg;
using namespace quorvin_image::image;
using namespace std::chrono_literals;
using quorvin_core::BufInput;
using testsupport::Child;
using testsupport::LogCapture;
using testsupport::start_worker;

TEST(Ffmpeg, CpuFlagsInTableOrder) {
    struct Case {
        uint32_t flags;
        const char* want;
    } cases[] = {
        {0, ""},
        {0x2, "MMXEXT MMX2"},
        {0x8000 | 0x1, "MMX AVX2"},
        {0x40000000 | 0x10 | 0x40000, "SSE2 SSE2SLOW BMI2"},
    };
    for (auto& c : cases) EXPECT_EQ(cpu_flags_str(c.flags), c.want);
}

TEST(Ffmpeg, SetupLogsVersionAndFlags) {
    LogCapture log("quorvin_image=info");
    setup(false);
    unsigned v = avcodec_version();
    EXPECT_EQ(log.count(fmt::format("FFMPEG codec version ({}, {}, {})", v >> 16, (v >> 8) & 0xFF, v & 0xFF)), 1u);
    EXPECT_EQ(log.count("FFMPEG CPU flags "), 1u);
    quorvin_core::log::set_directives("");
}

// Builds the stream pipeline for `url`, starts its three workers and gives a consumer input.
static std::unique_ptr<BufInput<VideoFrame>> start_pipeline(const std::string& url) {
    auto image = Image::create(url);
    if (!image) {
        // A plain file path: the same three workers, wired by hand.
        FfmpegInput input(url);
        Decoder decoder;
        Converter converter;
        quorvin_core::connect(input.chan_output(), decoder.chan_input());
        quorvin_core::connect(decoder.buf_output(), converter.buf_input());
        auto in = std::make_unique<BufInput<VideoFrame>>();
        quorvin_core::connect(converter.buf_output(), *in);
        start_worker(std::move(input));
        start_worker(std::move(decoder));
        start_worker(std::move(converter));
        return in;
    }
    auto in = std::make_unique<BufInput<VideoFrame>>();
    quorvin_core::connect(image->buf_output(), *in);
    auto& s = std::get<Image::Stream>(const_cast<Image::Source&>(image->source()));
    start_worker(std::move(s.input));
    start_worker(std::move(s.decoder));
    start_worker(std::move(s.converter));
    return in;
}

// The first picture of `path` as `ffmpeg -pix_fmt rgba` gives it.
static std::vector<uint8_t> reference_rgba(const std::string& path) {
    std::string out = path + ".rgba";
    EXPECT_EQ(testsupport::sh("ffmpeg -nostdin -v error -y -i '" + path + "' -frames:v 1 -pix_fmt rgba -f rawvideo '" +
                              out + "'"),
              0);
    std::string bytes = testsupport::read_file(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(Pipeline, FilePicturesMatchFfmpegAndLastOneStaysAfterEnd) {
    setup(false);
    std::string path = media::bars_ts();
    std::vector<uint8_t> ref = reference_rgba(path);
    ASSERT_EQ(ref.size(), 1920u * 1080 * 4);
    LogCapture log;
    auto in = start_pipeline(path);
    const VideoFrame& f = in->recv();
    ASSERT_NE(f.ffmpeg(), nullptr);
    EXPECT_EQ(f.ffmpeg()->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(f.width(), 1920u);
    EXPECT_EQ(f.height(), 1080u);
    int worst = 0;
    for (auto [x, y] : {std::pair{100, 100}, {500, 300}, {1000, 500}, {1500, 700}, {300, 1000}, {1800, 900}}) {
        for (int c = 0; c < 4; ++c) {
            int got = f.data()[y * f.stride() + 4 * x + c];
            int want = ref[(y * 1920 + x) * 4 + c];
            worst = std::max(worst, std::abs(got - want));
        }
    }
    EXPECT_LE(worst, 8);
    // The 2-second file ends; the input keeps reading quietly and the last picture stays.
    std::this_thread::sleep_for(2500ms);
    ASSERT_NE(in->read(), nullptr);
    EXPECT_EQ(in->read()->width(), 1920u);
    EXPECT_EQ(in->recv_timeout(300ms), nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST(Pipeline, FullRangePicturesAreRelabelledAndConverted) {
    setup(false);
    std::string path = media::full_range_ts();
    FfmpegInput input(path);
    Decoder decoder;
    quorvin_core::connect(input.chan_output(), decoder.chan_input());
    BufInput<VideoFrame> decoded;
    quorvin_core::connect(decoder.buf_output(), decoded);
    Converter converter;
    quorvin_core::connect(decoder.buf_output(), converter.buf_input());
    BufInput<VideoFrame> rgba;
    quorvin_core::connect(converter.buf_output(), rgba);
    start_worker(std::move(input));
    start_worker(std::move(decoder));
    start_worker(std::move(converter));
    EXPECT_EQ(decoded.recv().ffmpeg()->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(rgba.recv().ffmpeg()->format, AV_PIX_FMT_RGBA);
}

TEST(Pipeline, CorruptPacketLogsOneErrorAndDecodingContinues) {
    setup(true);
    std::string path = media::bars_ts();
    FormatContextPtr ctx = open_input(path, nullptr, {});
    std::vector<AVPacketPtr> packets;
    for (;;) {
        AVPacketPtr p = alloc_packet();
        if (av_read_frame(ctx.get(), p.get()) < 0) break;
        packets.push_back(std::move(p));
    }
    ASSERT_GT(packets.size(), 30u);
    // Packet 12 becomes a slice NAL unit whose header cannot be parsed.
    AVPacket* bad = packets[12].get();
    ASSERT_EQ(av_packet_make_writable(bad), 0);
    const uint8_t garbage[] = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(bad->data, garbage, sizeof garbage);
    std::memset(bad->data + sizeof garbage, 0xFF, std::min<size_t>(bad->size - sizeof garbage, 64));

    LogCapture log;
    quorvin_core::ChanOutput<Packet> feed;
    Decoder decoder;
    quorvin_core::connect(feed, decoder.chan_input());
    BufInput<VideoFrame> out;
    quorvin_core::connect(decoder.buf_output(), out);
    start_worker(std::move(decoder));
    for (size_t i = 0; i < 30; ++i) feed.send(Packet{std::move(packets[i])});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log.count("Error while decoding packet"), 1u) << log.text();
    for (size_t i = 30; i < packets.size(); ++i) feed.send(Packet{std::move(packets[i])});
    EXPECT_NE(out.recv_timeout(2s), nullptr);  // good packets after the bad one still decode
}

// A camera that is not there at start (refused, or a device that does not exist yet) is
// waited for on the reopening schedule; an address that FFmpeg can never open ends the input.
TEST(Pipeline, AbsentCameraIsWaitedForAndAnImpossibleAddressEndsTheInput) {
    setup(true);
    LogCapture log("quorvin_image=info");
    auto waiting = start_worker(FfmpegInput("rtsp://user:secret@127.0.0.1:1/nothing"));
    auto cam = start_worker(FfmpegCamInput("webcam://dev/video97"));
    // Try 1 at once, try 2 a second later: both still running.
    for (int i = 0; i < 100 && log.count("(try 2)") < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting->has_ended()) << waiting->message();
    EXPECT_FALSE(cam->has_ended()) << cam->message();
    EXPECT_EQ(log.count("Cannot open rtsp://127.0.0.1:1/nothing (try 1): Cannot open input rtsp://127.0.0.1:1/nothing: "
                        "-111: Connection refused; waiting for the camera, next try in 1 s"),
              1u);
    EXPECT_EQ(log.count("Cannot open //dev/video97 (try 1)"), 1u);
    EXPECT_EQ(log.count("Cannot open //dev/video97 (try 2)"), 1u);
    EXPECT_EQ(log.count("Started FFMPEG"), 0u);
    EXPECT_EQ(log.count("secret"), 0u);  // the camera's password is never logged
    EXPECT_TRUE(quorvin_image::CAMERA_STATS().waiting.load());

    auto impossible = start_worker(FfmpegInput("nosuchprotocol://127.0.0.1/x"));
    for (int i = 0; i < 100 && !impossible->has_ended(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(impossible->has_ended());
    EXPECT_NE(impossible->message().find("Protocol not found"), std::string::npos) << impossible->message();
    quorvin_core::log::set_directives("");
}

TEST(Pipeline, UdpStream) {
    setup(true);
    std::string file = media::testsrc_mp4(2);
    int port = testsupport::free_port();
    std::string url = "udp://127.0.0.1:" + std::to_string(port);
    Child sender({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", file, "-c", "copy", "-f",
                  "mpegts", url + "?pkt_size=1316"});
    auto in = start_pipeline(url);
    const VideoFrame* f = in->recv_timeout(20s);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), 1920u);
    EXPECT_EQ(f->height(), 1080u);
    EXPECT_EQ(f->ffmpeg()->format, AV_PIX_FMT_RGBA);
}

class Rtsp : public testing::TestWithParam<const char*> {};

TEST_P(Rtsp, StreamOverTransport) {
    setup(true);
    std::string file = media::testsrc_mp4(10);
    int port = testsupport::free_port();
    Child server({"/usr/bin/python3", RTSP_SERVER, file, std::to_string(port), GetParam()});
    ASSERT_TRUE(server.wait_for_output("ready", 10s)) << server.output();
    auto in = start_pipeline("rtsp://127.0.0.1:" + std::to_string(port) + "/test");
    const VideoFrame* f = in->recv_timeout(20s);
    ASSERT_NE(f, nullptr) << server.output();
    EXPECT_EQ(f->width(), 1920u);
    EXPECT_EQ(f->height(), 1080u);
}
INSTANTIATE_TEST_SUITE_P(Transports, Rtsp, testing::Values("tcp", "udp"));

TEST(WebCam, DevicePath) {
    setup(true);
    LogCapture log("quorvin_image=info");
    FfmpegCamInput cam("webcam://dev/video97");
    EXPECT_EQ(cam.device(), "//dev/video97");
    EXPECT_EQ(log.count("Using web cam device //dev/video97"), 1u);
    quorvin_core::log::set_directives("");
}
