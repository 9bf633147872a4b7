// FFmpeg pipeline: set-up text, decode/convert of real H.264 files, UDP and RTSP streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <turbojpeg.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media.hpp"
#include "quorvin_image/ffmpeg/cam.hpp"
#include "quorvin_image/ffmpeg/decoder.hpp"
#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_image/image.hpp"
#include "quorvin_image/stats.hpp"
#include "quorvin_utils/snapshot.hpp"

using namespace quorvin_image::ffmpeg;
using namespace quorvin_image::image;
using namespace std::chrono_literals;
using quorvin_core::BufInput;
using testsupport::Child;
using testsupport::LogCapture;
using testsupport::start_worker;
using media::start_pipeline;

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

namespace {
std::vector<AVPacketPtr> read_packets(const std::string& path) {
    FormatContextPtr ctx = open_input(path, nullptr, {});
    std::vector<AVPacketPtr> packets;
    for (;;) {
        AVPacketPtr p = alloc_packet();
        if (av_read_frame(ctx.get(), p.get()) < 0) break;
        packets.push_back(std::move(p));
    }
    return packets;
}
}  // namespace

TEST(Pipeline, CorruptPacketLogsOneErrorAndDecodingContinues) {
    setup(true);
    std::vector<AVPacketPtr> packets = read_packets(media::bars_ts());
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

// The decoder falls behind the camera (packets read long before they reach it): it drops
// them up to the first key frame read within the bound, counts them, and decodes from there.
TEST(Pipeline, PacketsFarBehindTheCameraAreDroppedUpToAYoungKeyFrame) {
    setup(true);
    std::vector<AVPacketPtr> packets = read_packets(media::make(  // a key frame every 25
        "bars3.ts", "-f lavfi -i smptebars=size=640x360:rate=25 -t 3 -c:v libx264 -preset ultrafast -g 25 "
                    "-pix_fmt yuv420p -f mpegts"));
    ASSERT_EQ(packets.size(), 75u);
    ASSERT_TRUE(packets[50]->flags & AV_PKT_FLAG_KEY);
    ASSERT_TRUE(packets[0]->flags & AV_PKT_FLAG_KEY);
    ASSERT_TRUE(packets[25]->flags & AV_PKT_FLAG_KEY);
    ASSERT_FALSE(packets[30]->flags & AV_PKT_FLAG_KEY);
    quorvin_core::ChanOutput<Packet> feed;
    Decoder decoder;
    quorvin_core::connect(feed, decoder.chan_input());
    BufInput<VideoFrame> out;
    quorvin_core::connect(decoder.buf_output(), out);
    start_worker(std::move(decoder));
    auto& stats = quorvin_image::CAMERA_STATS();
    const uint64_t before = stats.behind_dropped.load();
    // Read 3 s ago: packets 0 to 29, the key frame among them too, are all old.
    const auto long_ago = std::chrono::steady_clock::now() - 3s;
    for (size_t i = 0; i < 30; ++i) feed.send(Packet{std::move(packets[i]), nullptr, long_ago});
    EXPECT_EQ(out.recv_timeout(1s), nullptr);
    EXPECT_EQ(stats.behind_dropped.load() - before, 30u);
    // Read just now, from packet 30 on: dropped up to the next key frame (50), decoded from it.
    for (size_t i = 30; i < packets.size(); ++i)
        feed.send(Packet{std::move(packets[i]), nullptr, std::chrono::steady_clock::now()});
    EXPECT_NE(out.recv_timeout(2s), nullptr);
    EXPECT_EQ(stats.behind_dropped.load() - before, 50u);
}

TEST(Pipeline, FallingBehindResumesAtAYoungKeyFrameOrAfterTheWaitForOne) {
    using std::chrono::steady_clock;
    const auto t0 = steady_clock::time_point{} + 100s;
    struct Step {
        double now, read;  // seconds after t0
        bool key, decoded;
    };
    const Step steps[] = {
        {0.0, 0.0, true, true},     // in time
        {1.0, 0.5, false, true},    // 0.5 s behind: still within the bound
        {2.0, 0.9, false, false},   // 1.1 s behind: dropping starts
        {2.1, 1.0, true, false},    // a key frame, but 1.1 s old: dropped too
        {2.2, 2.1, false, false},   // young, but no key frame
        {2.3, 2.2, true, true},     // young key frame: decoding again
        {2.4, 2.3, false, true},
        {4.0, 2.5, false, false},   // behind again; a stream that marks no key frames...
        {9.5, 9.4, false, true},    // ...goes on after 5 s
    };
    FallingBehind behind;
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(s)); };
    for (const Step& s : steps)
        EXPECT_EQ(behind.packet(at(s.now), at(s.read), s.key), s.decoded) << "at " << s.now;
    EXPECT_EQ(behind.dropped(), 4u);
    EXPECT_TRUE(FallingBehind().packet(at(50), {}, false));  // no read time: never behind
}

// A decoder that refuses a packet until its pictures are taken (EAGAIN) gets the same packet
// again after they are: no packet is lost.
TEST(Pipeline, APacketRefusedUntilThePicturesAreTakenIsSentAgain) {
    setup(true);
    std::vector<AVPacketPtr> packets = read_packets(media::make(
        "bars.mjpeg.mkv", "-f lavfi -i smptebars=size=320x240:rate=25 -t 0.4 -c:v mjpeg -q:v 5"));
    ASSERT_GE(packets.size(), 4u);
    FormatContextPtr ctx = open_input(media::make("bars.mjpeg.mkv", ""), nullptr, {});
    CodecContextPtr decoder = open_decoder(*ctx->streams[0]->codecpar);
    size_t next = 0;
    while (next < packets.size() && avcodec_send_packet(decoder.get(), packets[next].get()) == 0) ++next;
    ASSERT_LT(next, packets.size()) << "the decoder never asked for its pictures to be taken";
    int pictures = 0;
    EXPECT_EQ(decode_packet(decoder.get(), packets[next].get(), [&](AVFramePtr) { ++pictures; }), DecodeStatus::Ok);
    drain_decoder(decoder.get(), [&](AVFramePtr) { ++pictures; });
    EXPECT_EQ(static_cast<size_t>(pictures), next + 1);  // every packet sent gave its picture
}

// With frame threads (pictures above 1920 x 1088), the decoder holds pictures back: when the
// stream pauses, they come out all the same.
TEST(Pipeline, ADecoderWithFrameThreadsGivesOutWhatItHoldsWhenTheStreamPauses) {
    setup(true);
    std::vector<AVPacketPtr> packets = read_packets(media::make(
        "qhd.ts", "-f lavfi -i testsrc2=size=2560x1440:rate=25 -t 0.4 -c:v libx264 -preset ultrafast -g 25 "
                  "-pix_fmt yuv420p -f mpegts"));
    ASSERT_EQ(packets.size(), 10u);
    FormatContextPtr ctx = open_input(media::make("qhd.ts", ""), nullptr, {});
    auto connection = std::make_shared<Connection>();
    connection->number = 1'000'001;
    auto& stats = quorvin_image::CAMERA_STATS();
    stats.opening(connection->number);  // its pictures are counted
    connection->video.reset(avcodec_parameters_alloc());
    ASSERT_GE(avcodec_parameters_copy(connection->video.get(), ctx->streams[0]->codecpar), 0);
    {
        CodecContextPtr probe = open_decoder(*connection->video);
        if (std::thread::hardware_concurrency() > 1) {
            EXPECT_TRUE(holds_pictures_back(probe.get()));
        }
    }
    quorvin_core::ChanOutput<Packet> feed;
    Decoder decoder;
    quorvin_core::connect(feed, decoder.chan_input());
    BufInput<VideoFrame> out;
    quorvin_core::connect(decoder.buf_output(), out);
    start_worker(std::move(decoder));
    for (auto& p : packets) feed.send(Packet{std::move(p), connection, std::chrono::steady_clock::now()});
    for (int i = 0; i < 300 && stats.connection_pictures.load() < packets.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stats.connection_pictures.load(), packets.size());
}

TEST(Hardware, ADecoderThatGivesNoPictureWhilePacketsComeIsGivenUp) {
    using std::chrono::steady_clock;
    const auto t0 = steady_clock::time_point{} + 100s;
    HardwareStall stall;
    // A hundred packets in 4 s without a picture: not yet (a long gap between key frames).
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(stall.after_packet(t0 + i * 40ms, 0, true));
    // A picture starts the count again.
    EXPECT_FALSE(stall.after_packet(t0 + 4s, 1, true));
    for (int i = 1; i <= 125; ++i) EXPECT_FALSE(stall.after_packet(t0 + 4s + i * 40ms, 0, true)) << i;
    EXPECT_TRUE(stall.after_packet(t0 + 4s + 126 * 40ms, 0, true));  // 126 packets over 5 s
    // In software, nothing is counted.
    HardwareStall software;
    for (int i = 0; i < 400; ++i) EXPECT_FALSE(software.after_packet(t0 + i * 40ms, 0, false));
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

TEST(WebCam, AFullRangeCameraLogsItsFirstFrameUnderItsRelabelledFormat) {
    LogCapture log("quorvin_image=info");
    struct Case {
        AVPixelFormat given, relabelled;
        const char* logged;
    } cases[] = {
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P, "Format YUV420P, resolution 64x48"},
        {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P, "Format YUV422P, resolution 64x48"},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12, "Format NV12, resolution 64x48"},
    };
    for (auto& c : cases) {
        quorvin_utils::AVFramePtr f = quorvin_utils::alloc_frame();
        f->format = c.given;
        f->width = 64;
        f->height = 48;
        take_camera_picture(f.get(), true);
        EXPECT_EQ(f->format, c.relabelled);
        EXPECT_EQ(log.count(std::string("First camera frame captured. ") + c.logged), 1u) << c.logged;
        take_camera_picture(f.get(), false);  // later pictures are not logged
        EXPECT_EQ(log.count("First camera frame captured."), static_cast<size_t>(&c - cases + 1));
    }
    quorvin_core::log::set_directives("");
}

namespace {
quorvin_utils::Crop g_region;
quorvin_utils::Crop region_in_force() { return g_region; }

// A decoded-looking picture of `format` whose every byte differs from its neighbours.
std::shared_ptr<const quorvin_utils::VideoFrame> patterned(AVPixelFormat format, int w, int h) {
    quorvin_utils::AVFramePtr f = quorvin_utils::alloc_frame();
    f->format = format;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 32), 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        // Packed formats and the luma have every row; planes of chroma alone (yuv420p's second
        // and third, nv12's second) have the subsampled rows.
        const bool chroma_only = p > 0 && !(d->flags & AV_PIX_FMT_FLAG_PAL);
        int rows = chroma_only ? -((-h) >> d->log2_chroma_h) : h;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>((x * 7 + y * 13 + p * 31) ^ (x * y >> 3));
        }
    }
    return std::make_shared<const quorvin_utils::VideoFrame>(quorvin_utils::VideoFrame::from_ffmpeg(std::move(f)));
}
}  // namespace

// Converting only the kiosk's region gives exactly the pixels of the whole picture
// converted, for any crop (aligned or not, at an edge, or reaching out of the picture) and
// the camera formats the kiosk meets; the whole picture is still there on demand.
TEST(Pipeline, RegionConversionEqualsTheSameRegionOfTheWholePicture) {
    using quorvin_utils::Crop;
    const Crop crops[] = {
        {279, 560, 800, 800},   // the default crop
        {0, 0, 800, 1079},      // left and top edges
        {279, 1120, 800, 800},  // right edge
        {281, 563, 805, 797},   // odd offsets and sizes
        {279, 1500, 800, 800},  // reaches past the right edge: fitted
    };
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUYV422, AV_PIX_FMT_NV12}) {
        // nv12's and yuyv422's conversions depend on the picture's width: converted whole.
        const bool cut = format != AV_PIX_FMT_NV12 && format != AV_PIX_FMT_YUYV422;
        auto decoded = patterned(format, 1920, 1080);
        Conversion whole_cache, window_cache;
        auto whole = quorvin_utils::VideoFrame::from_ffmpeg(
            convert_picture(decoded->ffmpeg(), AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, whole_cache));
        for (const Crop& c : crops) {
            g_region = c;
            auto window = convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, window_cache, region_in_force);
            std::string what = fmt::format("{} crop {},{} {}x{}", av_get_pix_fmt_name(format), c.top, c.left, c.width,
                                           c.height);
            ASSERT_EQ(window.is_window(), cut) << what;
            EXPECT_EQ(window.width(), 1920u) << what;
            EXPECT_EQ(window.height(), 1080u) << what;
            Crop fitted = window.fit(c), from_whole = whole.fit(c);
            EXPECT_EQ(fitted, from_whole) << what;  // the same region leaves the process
            if (cut) {
                EXPECT_LT(window.held().width * window.held().height, 1920u * 1080 / 2) << what;
            }
            size_t differing = 0;
            for (size_t r = 0; r < fitted.height; ++r) {
                differing += std::memcmp(window.row(fitted.top + r, fitted.left), whole.row(fitted.top + r, fitted.left),
                                         4 * fitted.width) != 0;
            }
            EXPECT_EQ(differing, 0u) << what;
            auto again = window.whole();
            EXPECT_FALSE(again.is_window());
            EXPECT_EQ(std::memcmp(again.row(540), whole.row(540), 1920 * 4), 0) << what;
        }
    }
}

// Every picture width, region position and camera format the kiosk meets, the picture's right
// edge included: the converted region equals the same region of the whole picture converted,
// and the snapshot of the picture has every column. swscale writes whole blocks of pixels,
// past the end of a row whose width is no multiple of its block (a 1080-wide portrait camera
// cuts the default region to 520 columns): such a write happens inside the uninstrumented
// library, where the sanitizer build does not look, so the test command also runs this test
// under valgrind's memcheck (quorvin_image_conversion_memcheck), which fails on any write past
// a converted picture.
TEST(Conversion, EveryWidthRegionAndFormatStaysInsideItsPicture) {
    using quorvin_utils::Crop;
    struct Size {
        size_t w, h;
    } sizes[] = {{1920, 1080}, {1080, 1920}, {1366, 768}, {1280, 720}, {1000, 562}, {642, 480}};
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NV12,    AV_PIX_FMT_YUYV422};
    for (const Size& size : sizes) {
        const size_t w = size.w, h = size.h, bottom = std::min<size_t>(h, 1079);
        const Crop regions[] = {
            {bottom > 800 ? bottom - 800 : 0, 560, 800, 800},  // the default region, cut to the picture
            {h > 800 ? h - 800 : 0, w > 800 ? w - 800 : 0, 800, 800},  // the bottom right corner
            {0, 0, 800, h},                                             // the left edge
            {h / 3, w / 2 + 3, 405, 333},                               // odd offsets and sizes
            {0, 0, w, h},                                               // the whole picture
        };
        for (AVPixelFormat format : formats) {
            auto decoded = patterned(format, static_cast<int>(w), static_cast<int>(h));
            Conversion whole_cache, window_cache;
            auto whole = quorvin_utils::VideoFrame::from_ffmpeg(
                convert_picture(decoded->ffmpeg(), AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, whole_cache));
            for (const Crop& c : regions) {
                g_region = c;
                auto window =
                    convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, window_cache, region_in_force);
                std::string what = fmt::format("{} {}x{} region {},{} {}x{}", av_get_pix_fmt_name(format), w, h, c.top,
                                               c.left, c.width, c.height);
                ASSERT_EQ(window.width(), w) << what;
                Crop fitted = window.fit(c);
                ASSERT_EQ(fitted, whole.fit(c)) << what;
                size_t differing = 0;
                for (size_t r = 0; r < fitted.height; ++r) {
                    differing += std::memcmp(window.row(fitted.top + r, fitted.left),
                                             whole.row(fitted.top + r, fitted.left), 4 * fitted.width) != 0;
                }
                EXPECT_EQ(differing, 0u) << what;
            }
            // The operator's snapshot: the whole picture at half size, every column.
            auto jpeg = quorvin_utils::snapshot::half_size_jpeg(whole);
            ASSERT_TRUE(jpeg) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
            tjhandle tj = tjInitDecompress();
            int jw = 0, jh = 0, ss = 0, cs = 0;
            EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &jw,
                                          &jh, &ss, &cs),
                      0);
            tjDestroy(tj);
            EXPECT_EQ(size_t(jw), w / 2);
            EXPECT_EQ(size_t(jh), h / 2);
        }
    }
}

// A camera on its side or upside down: its picture turned by `rotation` clockwise (then
// mirrored) is upright. The corners of a camera picture go where a clockwise turn takes them,
// and the kiosk's region, converted and turned alone, equals the same region of the whole
// picture turned, for every rotation, with and without mirror, in the formats that are cut
// and in one that is converted whole.
TEST(Orientation, TheRegionTurnedAloneIsTheSameRegionOfTheWholePictureTurned) {
    using quorvin_utils::Crop;
    // Camera corners (top-left, top-right, bottom-left) and where they go, upright, in a 4 x 2
    // camera picture (upright 2 x 4 when turned a quarter).
    std::vector<uint8_t> px(4 * 2 * 4, 0);
    auto mark = [&](size_t x, size_t y, uint8_t v) { px[(y * 4 + x) * 4] = v; };
    mark(0, 0, 1), mark(3, 0, 2), mark(0, 1, 3);
    const VideoFrame small = VideoFrame::raw(4, 2, 16, px);
    struct Corners {
        Orientation o;
        std::array<std::pair<size_t, size_t>, 3> at;  // where 1, 2 and 3 go (x, y)
    } corners[] = {
        {{0, false}, {{{0, 0}, {3, 0}, {0, 1}}}},   {{90, false}, {{{1, 0}, {1, 3}, {0, 0}}}},
        {{180, false}, {{{3, 1}, {0, 1}, {3, 0}}}}, {{270, false}, {{{0, 3}, {0, 0}, {1, 3}}}},
        {{0, true}, {{{3, 0}, {0, 0}, {3, 1}}}},    {{90, true}, {{{0, 0}, {0, 3}, {1, 0}}}},
    };
    for (const Corners& c : corners) {
        VideoFrame up = turned_whole(small, c.o);
        for (int k = 0; k < 3; ++k) {
            auto [x, y] = c.at[k];
            EXPECT_EQ(up.row(y, x)[0], k + 1) << "rotation " << c.o.rotation << (c.o.mirror ? " mirrored" : "");
        }
    }
    const Crop regions[] = {{279, 140, 800, 800}, {0, 0, 512, 700}, {900, 100, 400, 500}, {1000, 700, 800, 900}};
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        auto decoded = patterned(format, 1920, 1080);
        for (uint32_t rotation : {0u, 90u, 180u, 270u}) {
            for (bool mirror : {false, true}) {
                Orientation o{rotation, mirror};
                Conversion whole_cache, window_cache;
                VideoFrame whole =
                    turned_whole(VideoFrame::from_ffmpeg(
                                     convert_picture(decoded->ffmpeg(), AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, whole_cache)),
                                 o);
                ASSERT_EQ(whole.width(), o.swaps() ? 1080u : 1920u);
                for (const Crop& c : regions) {
                    g_region = c;
                    VideoFrame window = convert_for_kiosk(decoded, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, window_cache,
                                                          region_in_force, o);
                    std::string what = fmt::format("{} rotation {}{} region {},{} {}x{}", av_get_pix_fmt_name(format),
                                                   rotation, mirror ? " mirrored" : "", c.top, c.left, c.width, c.height);
                    ASSERT_EQ(window.width(), whole.width()) << what;
                    ASSERT_EQ(window.height(), whole.height()) << what;
                    Crop fitted = window.fit(c);
                    ASSERT_EQ(fitted, whole.fit(c)) << what;  // the same region leaves the process
                    if (!o.identity()) {
                        EXPECT_LE(window.held().width * window.held().height, 1000u * 1000) << what;  // only the region
                    }
                    size_t differing = 0;
                    for (size_t r = 0; r < fitted.height; ++r)
                        differing += std::memcmp(window.row(fitted.top + r, fitted.left),
                                                 whole.row(fitted.top + r, fitted.left), 4 * fitted.width) != 0;
                    EXPECT_EQ(differing, 0u) << what;
                    VideoFrame again = window.whole();  // a photo or a snapshot: the whole picture, upright
                    ASSERT_EQ(again.width(), whole.width()) << what;
                    EXPECT_EQ(std::memcmp(again.row(again.height() / 2), whole.row(whole.height() / 2),
                                          4 * size_t(whole.width())),
                              0)
                        << what;
                }
            }
        }
    }
}
