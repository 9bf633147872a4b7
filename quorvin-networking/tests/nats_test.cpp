// NATS remote control against a real nats-server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <turbojpeg.h>

#include <cstring>

#include "quorvin_config/dyn_config.hpp"
#include "quorvin_networking/erasure.hpp"
#include "quorvin_networking/lib.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_networking/webapi.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_networking;
using namespace quorvin_networking::quorvin_nats;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// A real nats-server process for one test, on a port of its own. The constructor returns once the
// server has printed its ready line, so a kiosk or client made after it finds the port listening.
// With an empty token the server is started without --auth.
struct NatsServer {
    // Set before the constructor body runs, because the body puts it on the command line; url()
    // has to name the same port.
    int port = free_port();
    std::unique_ptr<Child> child;
    explicit NatsServer(const std::string& token = "") {
        std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)};
        if (!token.empty()) argv.insert(argv.end(), {"--auth", token});
        child = std::make_unique<Child>(argv);
        // EXPECT rather than ASSERT: the fatal macros return from the function they stand in,
        // which a constructor does not allow. A failure prints what the server wrote.
        EXPECT_TRUE(child->wait_for_output("Server is ready", 10s)) << child->output();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
};

// A client of the test's own, on the same library.
struct Client {
    natsConnection* nc = nullptr;
    explicit Client(const std::string& url, const std::string& token = "") {
        natsOptions* o;
        natsOptions_Create(&o);
        natsOptions_SetURL(o, url.c_str());
        if (!token.empty()) natsOptions_SetToken(o, token.c_str());
        EXPECT_EQ(natsConnection_Connect(&nc, o), NATS_OK);
        // The connection works on its own copy of the options, so they can go while nc lives on.
        natsOptions_Destroy(o);
    }
    ~Client() { natsConnection_Destroy(nc); }
    // Every status other than NATS_OK becomes nullopt, a timeout included, so to a test nullopt
    // just means that no reply came.
    std::optional<std::string> request(const std::string& subject, const std::string& body,
                                       std::chrono::milliseconds timeout = 2s) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()),
                                   timeout.count()) != NATS_OK) {
            return std::nullopt;
        }
        // The length is given explicitly because a reply may be a JPEG, which can hold zero bytes.
        // The text is copied out before the message that owns it is destroyed.
        std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
        natsMsg_Destroy(reply);
        return out;
    }
};

// A running NATS worker with both of its ends in the test's hands: `feed` plays the source of the
// pictures, `app` receives what the app command passes on, and `end` tells whether the worker has
// stopped.
struct Kiosk {
    TempDir dir;
    std::shared_ptr<SharedFrameInput> frame = std::make_shared<SharedFrameInput>();
    quorvin_core::BufOutput<VideoFrame> feed;
    quorvin_core::Receiver<Json> app;
    std::shared_ptr<WorkerEnd> end;
    Kiosk(const std::string& url, std::optional<std::string> token = std::nullopt) {
        // The blanks and the newline must not reach the subject name: the worker subscribes to
        // quorvin.feedc0ffee42.
        dir.write("machine-id", "  feedc0ffee42\n");
        frame->connect(feed);
        auto [tx, rx] = quorvin_core::make_channel<Json>();
        app = std::move(rx);
        // The first path does not exist, so the id has to come from the second. The 7 comes back
        // as "instance" in the replies to info.
        Nats worker({url, token, std::nullopt, 2000}, frame, tx, 7, {dir.path / "missing", dir.path / "machine-id"});
        end = start_worker(std::move(worker));
    }
};

// "quorvin." followed by the trimmed id from Kiosk's machine-id file; the two have to be changed
// together. Every Kiosk has the same subject.
const std::string SUBJECT = "quorvin.feedc0ffee42";

}  // namespace

TEST(Nats, MachineIdFromFirstReadableFile) {
    TempDir d;
    d.write("b", "\t abc \n");
    // "a" was never written and is skipped; "b" is trimmed on both sides to abc.
    EXPECT_EQ(machine_id({d.path / "a", d.path / "b"}), "abc");
    // With no readable file there is an exception, not an empty id that would end up in a subject
    // name.
    EXPECT_THROW(machine_id({d.path / "a"}), quorvin_core::Error);
}

TEST(Nats, RequestsAndReplies) {
    LogCapture log("quorvin_networking=info");
    NatsServer server;
    Kiosk kiosk(server.url());
    ASSERT_TRUE(eventually([&] { return log.count("Subscribed to quorvin.feedc0ffee42") == 1; })) << log.text();
    // Not waited for: both subscriptions, the discovery subject's and the kiosk's own, must be
    // logged by the time the kiosk's own is.
    EXPECT_EQ(log.count("Subscribed to quorvin."), 2u);
    Client client(server.url());
    quorvin_config::dyn_config::register_setting<size_t>("test_nats_width", 800);
    const std::string host = webapi::HOSTNAME();
    // A reply of nullopt means that the kiosk has to stay silent. A request may be an object or a
    // two-element array of command and payload, but a missing payload, a repeated key, text after
    // the JSON or a command in the wrong case gets no answer.
    struct Case {
        std::string request;
        std::optional<std::string> reply;
    } cases[] = {
        {R"({"command":"info","payload":null})", R"({"instance":7,"machine_name":")" + host + R"("})"},
        {R"(["info", 1])", R"({"instance":7,"machine_name":")" + host + R"("})"},
        {R"({"command":"info"})", std::nullopt},
        {R"({"command":"info","payload":null,"command":"info"})", std::nullopt},
        {R"({"command":"info","payload":null} trailing)", std::nullopt},
        {R"({"command":"Info","payload":null})", std::nullopt},
        {R"({"command":"resolution","payload":{}})", R"({"resolution":"Unknown"})"},
        {R"({"command":"set_config","payload":5})", R"({"error":"Json config should be an object with string keys"})"},
        {R"({"command":"set_config","payload":[1,2]})",
         R"({"error":"Json config should be an object with string keys"})"},
        {R"({"command":"set_config","payload":{}})", R"({"config":{"test_nats_width":{"value":800}}})"},
        {R"({"command":"set_config","payload":{"test_nats_width":640,"nope":1}})",
         R"({"config":{"test_nats_width":{"value":800}},"error":"nope: no such setting"})"},
        {R"({"command":"set_config","payload":{"test_nats_width":-640}})",
         R"({"config":{"test_nats_width":{"value":800}},"error":"test_nats_width: -640 is not a value of this setting's type"})"},
        {R"({"command":"set_config","payload":{"test_nats_width":640}})",
         R"({"config":{"test_nats_width":{"value":640}}})"},
        {R"({"command":"config","payload":null})",
         R"({"config":{"test_nats_width":{"value":640}},"widgets":{"test_nats_width":{"options":null,"widget_type":"text"}}})"},
        {R"({"command":"debug","payload":{"detections":true}})", R"({"detections":false,"screen":false})"},
        {R"({"command":"debug","payload":{"detections":true,"screen":false,"x":1}})",
         R"({"detections":true,"screen":false})"},
        {R"({"command":"debug","payload":[false,true]})", R"({"detections":false,"screen":true})"},
        {R"({"command":"restart","payload":null})", std::nullopt},
        {R"({"command":"image","payload":null})", std::nullopt},
        {R"({"command":"app","payload":{"go":1}})", std::nullopt},
    };
    // The order of the cases matters, as they share the kiosk's state. The setting starts at 800
    // and survives each refused set_config: 640 sent along with the unknown "nope" changes
    // nothing. Only the later request with 640 alone is taken, and config then reports 640. Debug
    // works the same way: a payload without "screen" leaves both flags false, while an extra key
    // does no harm and an array is read by position.
    for (auto& c : cases) {
        // Silence can only be shown by waiting, so the seven silent cases get 300 ms each, about 2
        // s in all instead of 14.
        auto got = client.request(SUBJECT, c.request, c.reply ? 2000ms : 300ms);
        EXPECT_EQ(got, c.reply) << c.request;
    }
    EXPECT_EQ(log.count("Unknown command"), 1u);
    // Restart is not answered, so its log line is the only sign here that it arrived.
    EXPECT_EQ(log.count("Restart command received"), 1u);
    // The app command is not answered either; its payload must come out of the channel without the
    // command around it.
    auto delivered = kiosk.app.recv_timeout(1s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->dump(), R"({"go":1})");
    EXPECT_FALSE(kiosk.end->has_ended());
    quorvin_core::log::set_directives("");
}

TEST(Nats, ImageIsAHalfSizeJpeg) {
    NatsServer server;
    Kiosk kiosk(server.url());
    Client client(server.url());
    // The worker subscribes in its own time, and NATS does not keep a message for a subscriber
    // that comes later. Asking until an answer arrives makes sure that the requests below are
    // heard; resolution suits this because it changes nothing and takes any payload used here.
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    EXPECT_FALSE(client.request(SUBJECT, R"({"command":"image","payload":null})", 300ms));  // no frame yet
    std::vector<uint8_t> px(1280 * 720 * 4, 0);
    // Four bytes a pixel, each pixel (200, 0, 0, 255): plain red with full alpha.
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = 200;
        px[i + 3] = 255;
    }
    kiosk.feed.send(VideoFrame::raw(1280, 720, 1280 * 4, std::move(px)));
    auto jpeg = client.request(SUBJECT, R"({"command":"image","payload":null})");
    ASSERT_TRUE(jpeg);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss, cs;
    ASSERT_EQ(
        tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w, &h, &ss, &cs),
        0);
    // Three bytes a pixel with no padding, hence the row length of w * 3 below. Starting with
    // size_t keeps the product out of int.
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), rgb.data(), w, w * 3, h,
                  TJPF_RGB, 0);
    tjDestroy(tj);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // The centre pixel, row 180 and column 320, at byte (180 * 640 + 320) * 3 = 346560. JPEG is
    // lossy, so 8 either way is allowed. Red and blue exchanged on the way would give a value near
    // 0 here.
    EXPECT_NEAR(rgb[(180 * 640 + 320) * 3], 200, 8);
    EXPECT_NEAR(rgb[(180 * 640 + 320) * 3 + 1], 0, 8);
}

TEST(Nats, ARequestThatFailsFailsAlone) {
    NatsServer server;
    LogCapture log;
    Kiosk kiosk(server.url());
    Client client(server.url());
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    // Wider than the JPEG encoder's 65500 pixels: the snapshot's encoding throws.
    kiosk.feed.send(VideoFrame::raw(140'000, 2, 140'000 * 4, std::vector<uint8_t>(140'000 * 4 * 2, 9)));
    // Halving does not help this frame: 140,000 columns become 70,000, still above 65,500. The
    // failure has to come back as a reply, not as silence.
    auto failed = client.request(SUBJECT, R"({"command":"image","payload":null})");
    ASSERT_TRUE(failed);
    // rfind from position 0 tests the beginning only; the reason after the colon is left open.
    EXPECT_EQ(failed->rfind("{\"error\":\"Cannot encode the snapshot: ", 0), 0u) << *failed;
    EXPECT_EQ(log.count("Request 'image' failed: Cannot encode the snapshot"), 1u);
    // The same kiosk answers the next request as usual, so the failure stayed with its own
    // request.
    EXPECT_EQ(client.request(SUBJECT, R"({"command":"resolution","payload":0})"), R"({"resolution":"Unknown"})");
    EXPECT_FALSE(kiosk.end->has_ended());
}

TEST(Nats, EveryDiscoveryMessageGetsOneAnnouncement) {
    NatsServer server;
    Kiosk kiosk(server.url());
    Client client(server.url());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, client.nc, "quorvin.register"), NATS_OK);
    // The announcements come over the kiosk's connection, so the server must know this
    // subscription before anything is published. The flush waits for the server's answer and so
    // settles the order.
    natsConnection_Flush(client.nc);
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    // The body does not matter: empty, plain text and JSON each call for one announcement.
    for (const char* body : {"", "anything", "{\"x\":1}"}) natsConnection_PublishString(client.nc, "quorvin", body);
    std::vector<std::string> heard;
    // Reads until a second passes in silence instead of stopping at three, so that a surplus
    // announcement shows up in the size check too.
    for (;;) {
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, 1000) != NATS_OK) break;
        heard.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0], R"({"machine_id":"feedc0ffee42","hostname":")" + webapi::HOSTNAME() + R"("})");
}

// An empty message with the "no responders" status header (what a server sends for a request
// nobody answers, and what any client allowed to publish can send) is no request: on quorvin
// it is announced to like any message, on the kiosk's own subject it is not answered, and
// neither ends remote control.
TEST(Nats, ANoRespondersMessageEndsNothing) {
    LogCapture log("quorvin_networking=info");
    NatsServer server;
    Kiosk kiosk(server.url());
    Client client(server.url());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, client.nc, "quorvin.register"), NATS_OK);
    natsConnection_Flush(client.nc);
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    // ASSERT macros leave with a bare return, so the lambda must return void; a failure in it ends
    // this call, not the whole test.
    auto publish_status = [&](const std::string& subject) {
        natsMsg* m = nullptr;
        ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, nullptr, 0), NATS_OK);
        ASSERT_EQ(natsMsgHeader_Set(m, "Status", "503"), NATS_OK);
        ASSERT_EQ(natsConnection_PublishMsg(client.nc, m), NATS_OK);
        natsMsg_Destroy(m);
    };
    // Each round puts two messages on quorvin and one on the kiosk's own subject, so three rounds
    // make 3 * 2 = 6 announcements. The plain "hello" after the status messages shows that the
    // subscription still delivers.
    for (int round = 0; round < 3; ++round) {
        publish_status("quorvin");
        publish_status(SUBJECT);
        natsConnection_PublishString(client.nc, "quorvin", "hello");
    }
    natsConnection_Flush(client.nc);
    size_t announcements = 0;
    for (natsMsg* m = nullptr; natsSubscription_NextMsg(&m, sub, 1000) == NATS_OK; m = nullptr) {
        ++announcements;
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    EXPECT_EQ(announcements, 6u);  // every message on quorvin, status messages too
    EXPECT_EQ(client.request(SUBJECT, R"({"command":"resolution","payload":0})"), R"({"resolution":"Unknown"})");
    EXPECT_EQ(log.count("ended"), 0u) << log.text();
    EXPECT_EQ(log.count("Subscribed to quorvin"), 2u) << log.text();  // never subscribed again
    EXPECT_FALSE(kiosk.end->has_ended());
    quorvin_core::log::set_directives("");
}

// The snapshot is the whole picture, every column, whatever its width: a picture whose width
// is no multiple of 16 loses no column on its right and is not stretched.
TEST(Nats, ImageKeepsEveryColumnOfAnyWidth) {
    NatsServer server;
    Kiosk kiosk(server.url());
    Client client(server.url());
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    // None is a multiple of 16, and half of 1366 and of 1918 is odd as well: 683 and 959.
    for (uint32_t width : {1080u, 1366u, 1918u}) {
        const uint32_t height = 64;
        // Black, with the rightmost 30 columns white: a right edge that is lost or stretched
        // moves where black turns to white.
        std::vector<uint8_t> px(size_t(width) * height * 4, 0);
        for (size_t y = 0; y < height; ++y) {
            // For a width of 1080 the white runs from column 1050 to 1079.
            for (size_t x = width - 30; x < width; ++x) std::memset(&px[(y * width + x) * 4], 255, 4);
        }
        kiosk.feed.send(VideoFrame::raw(width, height, size_t(width) * 4, std::move(px)));
        auto jpeg = client.request(SUBJECT, R"({"command":"image","payload":null})");
        ASSERT_TRUE(jpeg) << width;
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, ss, cs;
        ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w, &h,
                                      &ss, &cs),
                  0);
        std::vector<uint8_t> grey(size_t(w) * h);
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), grey.data(), w, w, h,
                      TJPF_GRAY, 0);
        tjDestroy(tj);
        EXPECT_EQ(w, int(width / 2)) << width;
        EXPECT_EQ(h, int(height / 2)) << width;
        // At half size the white band is the last 15 columns: where it starts, within a
        // column or two of the scaler's smoothing.
        int row = h / 2, first_white = -1;
        // Stops at the first column brighter than mid-grey in the middle row. If there is none the
        // value stays -1 and the check below fails.
        for (int x = 0; x < w && first_white < 0; ++x) first_white = grey[size_t(row) * w + x] > 128 ? x : -1;
        // Expected at 525, 668 and 944 for the three widths.
        EXPECT_NEAR(first_white, int(width - 30) / 2, 2) << width;
    }
}

TEST(Nats, TokenAuthentication) {
    LogCapture log("quorvin_networking=info");
    NatsServer server("s3cret-token");
    Kiosk right(server.url(), "s3cret-token");
    Client client(server.url(), "s3cret-token");
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    Kiosk wrong(server.url(), "not-it");
    // Exactly one such line: the kiosk with the right token must not have logged one.
    ASSERT_TRUE(eventually([&] { return log.count("Error connecting to nats.") == 1; }));
    // Leaves the worker time to end after its error line, if it were going to; checked at once,
    // has_ended() could pass too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(wrong.end->has_ended());  // remote control is off; the worker idles
    // Neither the accepted token nor the refused one may appear in the log, the connection error
    // included.
    EXPECT_EQ(log.count("s3cret-token"), 0u);
    EXPECT_EQ(log.count("not-it"), 0u);
    quorvin_core::log::set_directives("");
}

TEST(Nats, NoServerSectionMeansNoWorker) {
    quorvin_core::BufOutput<VideoFrame> frames;
    Networking group = Networking::new_with_app(frames, std::nullopt);  // no quorvin.toml here: defaults
    EXPECT_FALSE(group.has_nats());
    // Without a NATS worker nothing has connected to the frames.
    EXPECT_EQ(frames.connections(), 0u);
    quorvin_core::Supervisor s;
    s.add_group(std::move(group));
    EXPECT_EQ(s.size(), 0u);
}

TEST(HalvoCtl, TalksToAKiosk) {
    NatsServer server("tok");
    Kiosk kiosk(server.url(), "tok");
    Client client(server.url(), "tok");
    ASSERT_TRUE(eventually(
        [&] { return client.request(SUBJECT, R"({"command":"resolution","payload":0})", 200ms).has_value(); }));
    std::map<std::string, std::string> env = {{"HALVO_NATS_TOKEN", "tok"}};
    // Runs the tool to its end and hands back the finished process, whose exit code can then be
    // read with a wait of 0 ms. `env` is captured by reference, so clearing it further down
    // changes the later runs.
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {HALVO_CTL, "--server", server.url(), "--timeout", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<Child>(argv, fs::current_path(), env);
        c->wait_exit(10s);
        return c;
    };
    auto d = run({"discover"});
    EXPECT_EQ(d->wait_exit(0ms), 0);
    EXPECT_EQ(d->output(), R"({"machine_id":"feedc0ffee42","hostname":")" + webapi::HOSTNAME() + "\"}\n");
    auto info = run({"info"});  // the only kiosk is found by discovery
    EXPECT_EQ(info->output(), R"({"instance":7,"machine_name":")" + webapi::HOSTNAME() + "\"}\n");
    auto debug = run({"--machine", "feedc0ffee42", "debug", "true", "true"});
    EXPECT_EQ(debug->output(), "{\"detections\":true,\"screen\":true}\n");
    TempDir out;
    // 64 pixels of 4 bytes make rows of 256 bytes. It is sent before the image command, which gets
    // no reply while there is no frame.
    kiosk.feed.send(VideoFrame::raw(64, 32, 256, std::vector<uint8_t>(256 * 32, 90)));
    auto image = run({"--machine", "feedc0ffee42", "image", (out.path / "shot.jpg").string()});
    EXPECT_EQ(image->wait_exit(0ms), 0) << image->output();
    // FF D8 is how every JPEG begins, so the file holds the picture and not an error text.
    EXPECT_EQ(read_file(out.path / "shot.jpg").substr(0, 2), "\xff\xd8");
    auto lost = run({"--machine", "nobody-here", "info"});
    EXPECT_EQ(lost->wait_exit(0ms), 1);
    EXPECT_NE(lost->output().find("halvo-ctl: no reply from kiosk nobody-here within"), std::string::npos);
    // Without the token the server turns the tool away, so the message is about connecting and not
    // about a missing reply.
    env.clear();
    auto denied = run({"info"});
    EXPECT_EQ(denied->wait_exit(0ms), 1);
    EXPECT_NE(denied->output().find("halvo-ctl: cannot connect to"), std::string::npos) << denied->output();
}

// An erasure the tracker cannot make within 10 s is answered as an error that says so, and
// is remembered when asked (it used to be answered "not erased" and never remembered,
// although the tracker made it later): what still holds such a photo lets go of it.
TEST(Nats, AnEraseTheTrackerIsLateForIsRememberedWhenAsked) {
    auto tracker = webapi::Tracker::init(webapi::Settings{});  // never run: the erasure waits
    ASSERT_TRUE(tracker);
    SharedFrameInput frame;
    webapi::Uuid id = webapi::Uuid::v4();
    // Calls the handler directly, so neither a server nor a worker is needed. The call takes as
    // long as the handler waits for the tracker.
    Reply r = handle_request(NatsRequest{"erase", Json{{"uuid", id.text()}}}, frame, std::nullopt, 7);
    ASSERT_TRUE(r.bytes);
    Json answer = Json::parse(*r.bytes);
    // A reply without "error" yields an empty string, in which the text is not found, so the check
    // fails and prints the reply.
    EXPECT_NE(answer.value("error", "").find("the erasure is remembered and made in its turn"), std::string::npos)
        << *r.bytes;
    // The time is taken after the request and the photo is still covered: an erasure by uuid is
    // not limited by when the photo was made. The fresh uuid below shows that nothing else is
    // covered.
    EXPECT_TRUE(erasure::erased(id, erasure::Made::now()));
    EXPECT_FALSE(erasure::erased(webapi::Uuid::v4(), erasure::Made::now()));
}
