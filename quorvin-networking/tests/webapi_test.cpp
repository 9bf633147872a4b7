// The web service client against the stand-in web service, over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "quorvin_core/error.hpp"
#include "quorvin_networking/lib.hpp"
#include "quorvin_networking/photo.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_networking/webapi.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_networking::webapi;
namespace outbox = quorvin_networking::outbox;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Members are destroyed in reverse order, so the Child object goes before the directory that holds
// its request log and photos. A new member that uses the directory belongs below dir.
struct Service {
    TempDir dir;
    std::unique_ptr<Child> child;
    std::string url;

    // Port 0 lets the system pick a free port, so several services can run side by side. The extra
    // arguments come after the defaults, so a test can pass --port a second time, as the heartbeat
    // test does to get a port it already knows.
    explicit Service(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"python3",  WEBSERVICE,
                                         "--port",   "0",
                                         "--log",    (dir.path / "requests.jsonl").string(),
                                         "--photos", (dir.path / "photos").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv);
        EXPECT_TRUE(child->wait_for_output("\n", 10s));
        auto at = child->output().find("http://");
        url = child->output().substr(at, child->output().find('\n') - at);
    }
    // The log is read again at each call, one JSON document per line in the order the service
    // wrote them. A later call can therefore return more requests than an earlier one, and index 0
    // stays the first request since this service started.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::istringstream in(read_file(dir.path / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Instance 7 comes back in the expected request bodies, so changing the default breaks them.
    // The photo folder "uploads" is the client's own and differs from "photos", where the service
    // stores what it receives. The 2 s stall keeps the time-out tests short, and their limits of 4
    // s are chosen against it.
    Settings settings(uint32_t instance = 7) const {
        Settings s;
        s.instance = instance;
        s.base_url = url;
        s.photo_dir = dir.path / "uploads";
        s.stall = 2s;
        return s;
    }
};

// Four bytes per pixel in the order red, green, blue, alpha, with rows packed at w * 4 bytes: 800
// x 800 gives 2,560,000 bytes. The width is widened to size_t before multiplying, so the product
// is not computed in 32 bits.
VideoFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> d(size_t{w} * h * 4);
    for (size_t i = 0; i < d.size(); i += 4) {
        d[i] = r;
        d[i + 1] = g;
        d[i + 2] = b;
        d[i + 3] = 255;
    }
    return VideoFrame::raw(w, h, size_t{w} * 4, std::move(d));
}

std::shared_ptr<const VideoFrame> shared(VideoFrame f) { return std::make_shared<const VideoFrame>(std::move(f)); }

// Decodes a JPEG to RGB; gives width, height and pixels.
std::tuple<int, int, std::vector<uint8_t>> decode(const std::string& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss, cs;
    // The header is read first because its width and height fix the size of the pixel buffer. An
    // 800 x 800 picture needs 1,920,000 bytes, with rows of w * 3 bytes and no padding.
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &ss, &cs);
    std::vector<uint8_t> px(size_t(w) * h * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, w * 3, h,
                  TJPF_RGB, 0);
    tjDestroy(tj);
    return {w, h, px};
}

}  // namespace

// Accepted answers may have their fields in either order and may carry unknown ones. Both id and
// url must be there, and id must be a whole number from 0 up: 0 passes, while -1, 1.5 and the
// string "1" do not. A repeated key or text after the object also refuses the answer.
TEST(ResponseData, StrictDecoding) {
    struct Case {
        const char* body;
        bool ok;
    } cases[] = {
        {R"({"id": 5, "url": "u"})", true},
        {R"({"url":"u","id":0,"other":[1]})", true},
        {R"({"id": 5})", false},
        {R"({"url": "u"})", false},
        {R"({"id": -1, "url": "u"})", false},
        {R"({"id": 1.5, "url": "u"})", false},
        {R"({"id": 1, "id": 2, "url": "u"})", false},
        {R"({"id": 1, "url": "u"} x)", false},
        {R"({"id": "1", "url": "u"})", false},
        {"error", false},
        {"[1]", false},
    };
    for (auto& c : cases) {
        bool ok = true;
        // A refusal is an exception derived from std::exception; its type and text are left open.
        // The url is compared just for bodies that decode, and the body is printed on a mismatch
        // because the loop has no other sign of which case failed.
        try {
            auto r = parse_response_data(c.body);
            EXPECT_EQ(r.url, "u");
        } catch (const std::exception&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.body;
    }
}

TEST(WebApi, ExactBodiesOfEachRequest) {
    Service svc;
    WebApi api(svc.settings());
    testsupport::TempDir files;
    // The attachment is the single byte "A", which base64 turns into "QQ==", the value expected in
    // the fourth body.
    auto one = files.write("a.txt", "A");
    api.track("start", Json::object());
    api.heartbeat();
    // The content is given as b then a, but the expected body has a before b, so this call also
    // pins the sorted key order.
    api.email("x@y", "t1", Json{{"b", 2}, {"a", 1}});
    api.email_file("x@y", "t2", Json::object(), one.string(), "a.txt", "text/plain");
    api.photo_data("42", Json{{"k", "v"}}, std::nullopt);
    auto reqs = svc.requests();
    // This has to be an ASSERT: the loop below indexes reqs up to 4 and would read past the end if
    // a request were missing.
    ASSERT_EQ(reqs.size(), 5u);
    const std::string host = HOSTNAME();
    // The version travels in two ways. The event and the attachment e-mail join it to the host
    // name in "tracking", while the heartbeat sends the plain host name and a separate "version".
    // The e-mail without an attachment carries neither.
    std::vector<std::pair<std::string, std::string>> want = {
        {"/api/games/tracking/", R"({"event":"start","game_instance":7,"meta":{},"tracking":")" + host + R"(.0.1.0"})"},
        {"/api/tracking/heartbeat/", R"({"tracking":")" + host + R"(","version":"0.1.0"})"},
        {"/api/email/", R"({"alt":true,"content":{"a":1,"b":2},"template_id":"t1","to":"x@y"})"},
        {"/api/email/",
         R"({"base64_attachment":"QQ==","base64_attachment_game_instance_id":7,"base64_attachment_game_upload":true,)"
         R"("base64_attachment_mime":"text/plain","base64_attachment_name":"a.txt","content":{},"template_id":"t2",)"
         R"("to":"x@y","tracking":")" +
             host + R"(.0.1.0"})"},
        {"/api/upload/42/finish/", R"({"k":"v"})"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reqs[i]["path"], want[i].first);
        // The raw text is compared rather than the parsed JSON, so a change in key order, spacing
        // or number format fails as well.
        EXPECT_EQ(reqs[i]["raw"], want[i].second);
        EXPECT_EQ(reqs[i]["content_type"], "application/json");
    }
}

// Instance 0 turns the client off: each call returns without an exception, even for an attachment
// path such as /nonexistent and for a photo that would otherwise be saved and mailed.
TEST(WebApi, InstanceZeroSendsNothingAndCreatesNoDirectory) {
    Service svc;
    WebApi api(svc.settings(0));
    api.track("start", Json::object());
    api.heartbeat();
    api.email("x@y", "t", Json::object());
    api.email_file("x@y", "t", Json::object(), "/nonexistent", "a", "b");
    api.photo_full(solid(64, 64, 1, 2, 3), std::nullopt, std::nullopt, Email{"x@y", "t"}, std::nullopt, std::nullopt);
    api.photo_data("1", Json::object(), std::nullopt);
    // An empty log proves little right after the calls, so a request sent late gets 100 ms to show
    // up before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(svc.requests().empty());
    // settings() with the default instance gives the same photo folder as settings(0) and merely
    // builds the path, so asking for it here does not create the folder.
    EXPECT_FALSE(fs::exists(svc.settings().photo_dir));
}

TEST(WebApi, PhotoUploadComposesOverlayAndSavesTheFile) {
    Service svc;
    WebApi api(svc.settings());
    Uuid id = Uuid::v4();
    // Read together with the second call below, the third argument becomes "extra" in the body,
    // the fourth asks for an e-mail, the fifth is the access code and the last is the uuid that
    // names both the upload and the saved file.
    api.photo_full(solid(800, 800, 10, 120, 200), std::nullopt, std::nullopt, std::nullopt, std::nullopt, id);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json body = Json::parse(reqs[0]["raw"].get<std::string>());
    EXPECT_EQ(body["access_code"], nullptr);
    EXPECT_EQ(body["app_id"], 7);
    EXPECT_FALSE(body.contains("extra"));
    // A photo upload sends the host name alone here, without the version that tracking events
    // append to it.
    EXPECT_EQ(body["tracking"], HOSTNAME());
    EXPECT_EQ(body["type"], "jpg");
    EXPECT_EQ(body["uuid"], id.text());
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    // Comparing the whole key list catches a field that was added by mistake, which the single
    // checks above would miss.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_code", "app_id", "base64", "tracking", "type", "uuid"}));
    // The file beside the photos is the one uploaded.
    std::vector<fs::path> saved;
    for (auto& e : fs::directory_iterator(svc.settings().photo_dir)) saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u);
    // The first eight characters are skipped because they depend on the day of the run. The rest
    // must be a hyphen, the uuid and the extension, which is why the same uuid on the same day
    // lands on the same name.
    EXPECT_EQ(saved[0].filename().string().substr(8), "-" + id.text() + ".jpg");
    // The log entry gives the name under which the service stored the picture. Equal bytes on both
    // sides show that the JPEG was encoded once and that same result was both saved and sent.
    std::string stored = read_file(svc.dir.path / "photos" / reqs[0]["photo"].get<std::string>());
    EXPECT_EQ(stored, read_file(saved[0]));
    auto [w, h, px] = decode(stored);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 800);
    // The init-captures are needed because a plain capture of structured bindings is not allowed
    // before C++20. Each pixel takes three bytes, so at(8, 400) starts at (400 * 800 + 8) * 3 =
    // 960,024.
    auto at = [&px = px, w = w](int x, int y) {
        return std::make_tuple(px[(y * w + x) * 3], px[(y * w + x) * 3 + 1], px[(y * w + x) * 3 + 2]);
    };
    auto [r1, g1, b1] = at(8, 400);  // the opaque white frame
    EXPECT_GT(r1, 240);
    EXPECT_GT(g1, 240);
    EXPECT_GT(b1, 240);
    auto [r2, g2, b2] = at(400, 400);  // the transparent middle: the photo itself
    // JPEG is lossy, so the colours are compared within 12 steps. A wrong channel order would
    // still fail, since red 10 and blue 200 lie far apart.
    EXPECT_NEAR(r2, 10, 12);
    EXPECT_NEAR(g2, 120, 12);
    EXPECT_NEAR(b2, 200, 12);
    // The same uuid on the same day replaces the file.
    api.photo_full(solid(800, 800, 0, 0, 0), std::nullopt, Json{{"frame", 2}}, std::nullopt, std::string("code"), id);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(svc.settings().photo_dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    Json second = Json::parse(svc.requests()[1]["raw"].get<std::string>());
    EXPECT_EQ(second["extra"], (Json{{"frame", 2}}));
    EXPECT_EQ(second["access_code"], "code");
}

TEST(WebApi, PhotoEmailAndBrokenResponses) {
    {
        Service svc;
        WebApi api(svc.settings());
        api.photo_full(solid(32, 32, 0, 0, 0), std::nullopt, std::nullopt, Email{"v@k", "tmpl"}, std::nullopt,
                       std::nullopt);
        auto reqs = svc.requests();
        // The upload must come first: the e-mail needs the id and the url from its answer. The
        // first photo gets id 1, which appears in the mail both as content.id and as jpg_id.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(Json::parse(reqs[0]["raw"].get<std::string>())["extra"], nullptr);  // e-mail without extra data
        EXPECT_EQ(reqs[1]["raw"], R"({"content":{"id":1,"photo":")" + svc.url +
                                      R"(/photos/1.jpg"},"jpg_id":1,"template_id":"tmpl","to":"v@k"})");
    }
    // Two answers that lack a usable url or id, and one error status. In each case photo_full
    // throws instead of logging, and since every mode has a fresh service, the count of 1 is the
    // upload alone.
    for (const char* mode : {"--no-url", "--negative-id", "--fail-status=500"}) {
        Service svc({mode});
        WebApi api(svc.settings());
        EXPECT_THROW(api.photo_full(solid(32, 32, 0, 0, 0), std::nullopt, std::nullopt, Email{"v@k", "t"}, std::nullopt,
                                    std::nullopt),
                     quorvin_core::Error)
            << mode;
        EXPECT_EQ(svc.requests().size(), 1u) << mode;  // no e-mail after a failed upload
    }
}

TEST(WebApi, FailuresAreLoggedOrSilentAsTheyShouldBe) {
    LogCapture log("quorvin_networking=info");
    {
        Service svc({"--fail-status=500"});
        WebApi api(svc.settings());
        api.track("start", Json::object());
        api.heartbeat();
        EXPECT_EQ(svc.requests().size(), 2u);
        EXPECT_EQ(log.text(), "");  // a 500 still counts as delivered
    }
    Settings down;
    down.instance = 7;
    // Nothing listens on this port, so a connection fails at once instead of running into the
    // stall limit.
    down.base_url = "http://127.0.0.1:" + std::to_string(free_port());
    down.photo_dir = TempDir().path;
    WebApi unreachable(down);
    // track() catches the failure itself and logs the event name with its data, while heartbeat()
    // and send_event() pass Unreachable on to their caller.
    unreachable.track("start", Json{{"a", 1}});
    EXPECT_EQ(log.count(R"(Error tracking start: {"a":1})"), 1u);
    EXPECT_THROW(unreachable.heartbeat(), Unreachable);  // the worker decides what to log
    EXPECT_THROW(unreachable.send_event("start", Json::object()), Unreachable);
    // One line in total: the two calls that threw logged nothing, so a failure is not reported
    // twice once the caller logs it too.
    EXPECT_EQ(log.count("\n"), 1u);

    Service silent({"--silent"});
    WebApi slow(silent.settings());
    auto t0 = std::chrono::steady_clock::now();
    slow.email("x@y", "t", Json{{"n", 1}});
    // The stall limit from settings() is 2 s, so 4 s leaves room for a slow machine and still
    // fails if the call waits without end. The e-mail call returns normally after logging.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // bounded by the request time-out
    EXPECT_EQ(log.count(R"(Error email x@y: {"n":1})"), 1u);

    TempDir files;
    auto empty = files.write("empty.bin", "");
    // An empty attachment and one that cannot be read are told apart in the log, and neither
    // throws. The second text ends with the reason, which is not pinned because it comes from the
    // system.
    slow.email_file("x@y", "t", Json::object(), empty.string(), "e", "m");
    EXPECT_EQ(log.count("Empty email_file " + empty.string()), 1u);
    slow.email_file("x@y", "t", Json::object(), (files.path / "missing").string(), "e", "m");
    EXPECT_EQ(log.count("Error reading email_file " + (files.path / "missing").string() + ": "), 1u);
    auto one = files.write("one.bin", "1");
    // With a readable file the "Sending" line comes before the request and the error after it, so
    // a failed mail has both lines but no "sent" line. The content {"c":1} keeps this error apart
    // from the {"n":1} one above.
    unreachable.email_file("x@y", "t", Json{{"c", 1}}, one.string(), "one.bin", "m");
    EXPECT_EQ(log.count("Sending e-mail to x@y with attachment one.bin"), 1u);
    EXPECT_EQ(log.count(R"(Error email x@y: {"c":1})"), 1u);
    EXPECT_EQ(log.count("E-mail sent to"), 0u);
    quorvin_core::log::set_directives("");
}

TEST(WebApi, RecordsAreLoggedWithTheirOwnTexts) {
    LogCapture log;
    Settings down;
    down.instance = 7;
    down.base_url = "http://127.0.0.1:" + std::to_string(free_port());
    TempDir photos;
    down.photo_dir = photos.path;
    WebApi api(down);
    Uuid id = Uuid::v4();
    // perform() logs a failure instead of throwing. The record has no access code, which is why
    // the expected text has two spaces before the hyphen: the empty code stands between them.
    perform(api, Track{Track::PhotoCode{std::nullopt, shared(solid(16, 16, 0, 0, 0)), id}});
    EXPECT_EQ(log.count("Error sending photo  - " + id.text() + ": HTTP POST error " + down.base_url + "/api/upload/"),
              1u)
        << log.text();
    // A 16 x 16 frame with rows of 64 bytes needs 1,024 bytes and gets none. The log names the
    // photo as the cause and not an HTTP error, so the frame is refused before the upload is
    // tried.
    perform(api, Track{Track::PhotoFull{shared(VideoFrame::raw(16, 16, 64, {})), Json(), std::nullopt, std::nullopt}});
    EXPECT_EQ(log.count("Error sending photo: The photo holds 0 bytes"), 1u) << log.text();
    perform(api, Track{Track::PhotoData{"9", Json::object(), std::nullopt}});
    EXPECT_EQ(log.count("Error sending photo 9 form data: HTTP POST error"), 1u);
}

// What the uploader logs when the service answers a record in a way it cannot take (here an
// answer beyond the size limit): the record's own kind, a photo with an access code with its
// code and uuid, an event with its name.
TEST(Uploader, ARefusedRecordIsNamedForWhatItIs) {
    LogCapture log;
    Service svc({"--huge-answer", "2"});
    auto box = std::make_shared<outbox::Outbox>(svc.dir.path / "uploads");
    box->add_event(outbox::Event{"rating", Json::object()});
    Uuid coded = Uuid::v4(), full = Uuid::v4();
    // One letter is enough as photo content, since the stored bytes are uploaded as they are. This
    // photo has the code AB12 and the next has none, which decides between the two log texts
    // checked below.
    box->add_photo("P", outbox::Photo{PhotoFields{coded, "AB12", std::nullopt, std::nullopt}, "20261218"});
    box->add_photo("Q", outbox::Photo{PhotoFields{full, std::nullopt, Json::object(), std::nullopt}, "20261218"});
    auto end = start_worker(Uploader(svc.settings(), box, std::make_shared<DirectQueue>()));
    // Three lines mean that each record failed on its own: a refused record does not keep the ones
    // behind it from being tried.
    ASSERT_TRUE(eventually([&] { return log.count("; trying again later") == 3; }, 20s)) << log.text();
    EXPECT_EQ(log.count("Error sending the tracking event 'rating': "), 1u) << log.text();
    EXPECT_EQ(log.count("Error sending photo AB12 - " + coded.text() + ": "), 1u) << log.text();
    EXPECT_EQ(log.count("Error sending photo: "), 1u) << log.text();
    EXPECT_FALSE(end->has_ended());
}

// Records made while the disk refuses them wait in memory; an e-mail that comes after them
// keeps its place behind them, and goes once they are in the outbox and delivered.
TEST(Keeper, AnEMailWaitsBehindTheRecordsKeptInMemory) {
    TempDir dir;
    LogCapture log;
    auto box = std::make_shared<outbox::Outbox>(dir.path);
    auto direct = std::make_shared<DirectQueue>();
    Keeper keeper(box, direct);
    // The disk refuses: where the outbox was stands a file.
    std::filesystem::rename(dir.path / "outbox", dir.path / "outbox.away");
    // With the folder moved aside and a plain file under its name, writing below that path fails
    // even for root, whom permission bits would not stop.
    dir.write("outbox", "");
    keeper.take(Track{Track::Event{"start", Json::object()}});
    keeper.take(Track{Track::PhotoFull{shared(solid(64, 64, 1, 2, 3)), Json(), std::nullopt, std::nullopt}});
    keeper.take(Track{Track::EmailMsg{"x@y", "t", Json::object()}});
    // Two records were refused and an e-mail was queued behind them, yet the log has one line: the
    // warning marks the start of the trouble, not each record.
    EXPECT_EQ(log.count("kept in memory and written later"), 1u) << log.text();
    EXPECT_FALSE(direct->front());  // the e-mail waits behind them in memory
    // A flush that fails must leave the records and their order as they were, and must not let the
    // e-mail slip through to the direct queue.
    keeper.flush();                 // still refused
    EXPECT_FALSE(direct->front());
    // The file has to go first, because a folder cannot be renamed onto an existing plain file.
    std::filesystem::remove(dir.path / "outbox");
    std::filesystem::rename(dir.path / "outbox.away", dir.path / "outbox");
    keeper.flush();
    ASSERT_TRUE(direct->front());
    // The outbox and the direct queue number their records from one sequence, so the e-mail's
    // number can be compared with those of the outbox entries. That comparison is what keeps it
    // behind them.
    const uint64_t email = *direct->front();
    EXPECT_EQ(box->events(), 1u);
    EXPECT_EQ(box->photos(), 1u);
    EXPECT_TRUE(box->holds_before(email));  // both go first
    std::vector<uint64_t> before;
    // The loop plays the uploader's part without a network: next(0ms) gives the first entry
    // without waiting, delivered() takes it out, and an empty result ends the loop.
    while (auto e = box->next(0ms)) {
        before.push_back(e->seq);
        box->delivered(*e);
    }
    ASSERT_EQ(before.size(), 2u);
    EXPECT_LT(before[1], email);
    EXPECT_FALSE(box->holds_before(email));
}

// An erasure reaches the photos waiting in memory (the disk refuses them) as well as those in
// the outbox; the records around them keep their order.
TEST(Keeper, AnErasureReachesThePhotosKeptInMemory) {
    TempDir dir;
    auto box = std::make_shared<outbox::Outbox>(dir.path);
    auto direct = std::make_shared<DirectQueue>();
    Keeper keeper(box, direct);
    Uuid visitor = Uuid::v4(), other = Uuid::v4();
    auto photo_of = [&](const Uuid& id) {
        return Track{Track::PhotoFull{shared(solid(64, 64, 1, 2, 3)), Json(), std::nullopt, id}};
    };
    keeper.take(photo_of(visitor));  // in the outbox
    std::filesystem::rename(dir.path / "outbox", dir.path / "outbox.away");
    dir.write("outbox", "");
    // This event is the first record the blocked disk refuses. It stands before the visitor's
    // second photo in memory and must survive the erasure in its place.
    keeper.take(Track{Track::Event{"start", Json::object()}});
    keeper.take(photo_of(visitor));  // in memory
    keeper.take(photo_of(other));
    auto erase = std::make_shared<Track::Erase>();
    erase->which.uuid = visitor;
    // The keeper answers through the promise inside the record, so the caller can wait for the
    // counts without sharing any other state with it.
    auto answer = erase->done.get_future();
    // The disk works again, but no flush has been called yet: one photo of the visitor went to the
    // outbox earlier and the other was kept in memory.
    std::filesystem::remove(dir.path / "outbox");
    std::filesystem::rename(dir.path / "outbox.away", dir.path / "outbox");
    keeper.take(Track{erase});
    // A wait of 0 s demands that the answer is there when take() returns, so the erasure is
    // complete by then and not left for later.
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    Track::Erase::Result r = answer.get();
    // One photo from the outbox and one from memory make 2. Nothing was delivered or in flight
    // because no uploader runs in this test.
    EXPECT_EQ(r.erased, 2u);
    EXPECT_EQ(r.delivered, 0u);
    EXPECT_EQ(r.in_flight, 0u);
    keeper.flush();
    std::vector<std::string> left;
    while (auto e = box->next(0ms)) {
        // photo_of() gives null for an entry that is not a photo. The entries here are photos and
        // events, so std::get for an Event is right in the other case.
        auto* p = outbox::photo_of(*e);
        left.push_back(p ? p->fields.uuid.text() : std::get<outbox::Event>(e->what).name);
        box->delivered(*e);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"start", other.text()}));
}

// The tracker and its channel are process-wide: one test covers their whole life.
TEST(Tracker, PerformsRecordsInOrderAndHeartbeatSurvivesFailures) {
    EXPECT_THROW(get_track_channel(), quorvin_core::Error);  // no tracker yet
    Service svc;
    quorvin_core::Supervisor sup;
    sup.add_group(quorvin_networking::WebControl(svc.settings(), 200ms));
    EXPECT_EQ(sup.size(), 3u);
    EXPECT_EQ(sup.name_at(0), "tracker");
    EXPECT_EQ(sup.name_at(1), "uploader");
    EXPECT_EQ(sup.name_at(2), "heartbeat");
    quorvin_core::Supervisor again;
    // A second group is refused while the first one exists, because both would claim the one
    // process-wide channel.
    EXPECT_THROW(again.add_group(quorvin_networking::WebControl()), quorvin_core::Error);
    // run() takes over the moved supervisor, and nothing in the test stops it, so the thread is
    // detached rather than joined.
    std::thread([s = std::move(sup)]() mutable { std::move(s).run(); }).detach();
    auto a = get_track_channel();
    auto b = get_track_channel();
    // The large photo goes first on purpose: it takes the longest to prepare, so the event and the
    // e-mail would overtake it if records were not performed one after another. The two senders
    // also show that copies of the channel share one order.
    a.send(Track{Track::PhotoFull{shared(solid(800, 800, 9, 9, 9)), Json(), std::nullopt, std::nullopt}});
    a.send(Track{Track::Event{"after-photo", Json::object()}});
    b.send(Track{Track::EmailMsg{"x@y", "t", Json::object()}});
    ASSERT_TRUE(eventually([&] {
        size_t n = 0;
        // Heartbeats arrive every 200 ms between the records, so they are left out of both the
        // count and the order.
        for (auto& r : svc.requests()) n += r["path"] != "/api/tracking/heartbeat/";
        return n == 3;
    }));
    std::vector<std::string> order;
    for (auto& r : svc.requests()) {
        if (r["path"] != "/api/tracking/heartbeat/") order.push_back(r["path"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/api/upload/", "/api/games/tracking/", "/api/email/"}));
    EXPECT_TRUE(eventually([&] {
        size_t n = 0;
        for (auto& r : svc.requests()) n += r["path"] == "/api/tracking/heartbeat/";
        return n >= 3;  // every 200 ms
    }));
}

// A stop (SIGTERM) right after a visitor's confirmation: the records already sent to the
// tracker are written before the process ends, not lost between the channel and the disk.
TEST(Tracker, AStopWaitsForTheRecordsAlreadySent) {
    TempDir dir;
    Settings s;
    s.instance = 7;
    s.base_url = "http://127.0.0.1:9";
    s.photo_dir = dir.path / "uploads";
    auto tracker = Tracker::init(s);
    ASSERT_TRUE(tracker);
    // The outbox pointer is taken before the tracker moves into its thread. No uploader is
    // started, so what the tracker writes stays there to be counted.
    auto box = tracker->outbox();
    std::thread([t = std::move(*tracker)]() mutable { t.run(); }).detach();
    auto records = get_track_channel();
    records.send(Track{Track::Event{"start", Json::object()}});
    // Encoding this frame of 1920 x 1080 x 4 = 8,294,400 bytes takes a while, so the stop below
    // most likely finds the tracker at work with another event still in the channel.
    records.send(Track{Track::PhotoFull{shared(solid(1920, 1080, 9, 9, 9)), Json(), std::nullopt, std::nullopt}});
    records.send(Track{Track::Event{"photo", Json::object()}});
    report_memory_only_at_stop();
    // The counts are read at once, without eventually(): when the report returns, all three
    // records must already be in the outbox.
    EXPECT_EQ(box->photos(), 1u);
    EXPECT_EQ(box->events(), 2u);
}

TEST(Heartbeat, FailuresAreLoggedWhenTheyStartAndWhenTheyStop) {
    LogCapture log("quorvin_networking=info");
    // The port is chosen before anything listens on it. The heartbeat first fails against it, and
    // the service started later takes the same port, so the worker's settings never change.
    int port = free_port();
    Settings s;
    s.instance = 7;
    s.base_url = "http://127.0.0.1:" + std::to_string(port);
    s.stall = 2s;
    auto end = start_worker(Heartbeat(50ms, s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(end->has_ended());
    EXPECT_EQ(log.count("Heartbeat failed: HTTP POST error"), 1u) << log.text();  // once, not ten times
    Service svc({"--port", std::to_string(port)});
    EXPECT_TRUE(eventually([&] { return log.count("Heartbeat delivered again after ") == 1; }, 5s)) << log.text();
    EXPECT_EQ(log.count("Heartbeat failed"), 1u);
}

// What a status says decides what waits: "try later" (503, 429) holds every record in its
// order, as a service that does not answer does, and the event is tried again with the same
// Idempotency-Key; a refusal for good (400) makes that record wait alone while the next goes.
TEST(Uploader, TryLaterHoldsEveryRecordInOrderARefusalForGoodOnlyItsOwn) {
    struct Case {
        int status;
        bool holds;
    } cases[] = {{503, true}, {429, true}, {400, false}};
    for (const Case& c : cases) {
        LogCapture log("quorvin_networking=info");
        // The first request for the event gets the status and the next one is accepted, so each
        // case ends with an empty outbox and differs just in the order the service hears.
        Service svc({"--refuse", "/api/games/tracking/:1:" + std::to_string(c.status)});
        auto box = std::make_shared<outbox::Outbox>(svc.dir.path / "uploads");
        // The third field is the uuid that is sent as the Idempotency-Key. It is stored with the
        // event, so a retry uses it again.
        box->add_event(outbox::Event{"start", Json::object(), Uuid::v4()});
        box->add_photo("P", outbox::Photo{PhotoFields{Uuid::v4(), std::nullopt, Json::object(), std::nullopt}, "20261218"});
        auto end = start_worker(Uploader(svc.settings(), box, std::make_shared<DirectQueue>()));
        ASSERT_TRUE(eventually([&] { return box->photos() + box->events() == 0; }, 30s)) << c.status << log.text();
        std::vector<std::string> heard;
        std::vector<std::string> keys;
        for (auto& r : svc.requests()) {
            heard.push_back(r["path"].get<std::string>() + (r.contains("refused") ? " refused" : ""));
            // A request without the header gives an empty string instead of an exception, and the
            // length check below then reports it.
            if (r["path"] == "/api/games/tracking/") keys.push_back(r.value("idempotency_key", ""));
        }
        if (c.holds) {
            // The photo was ready all along, but it goes after the event has been accepted on its
            // second try.
            EXPECT_EQ(heard, (std::vector<std::string>{"/api/games/tracking/ refused", "/api/games/tracking/",
                                                       "/api/upload/"}))
                << c.status;
            EXPECT_EQ(log.count("The web service asks to try later"), 1u) << log.text();
        } else {
            // Here the photo goes between the two tries of the event: the refused record steps
            // aside and comes back later.
            EXPECT_EQ(heard, (std::vector<std::string>{"/api/games/tracking/ refused", "/api/upload/",
                                                       "/api/games/tracking/"}))
                << c.status;
            EXPECT_EQ(log.count("Error sending the tracking event 'start': HTTP POST " + svc.url +
                                "/api/games/tracking/ answered 400"),
                      1u)
                << log.text();
        }
        ASSERT_EQ(keys.size(), 2u);
        // A uuid as text has 32 hex digits and 4 hyphens, 36 characters. The length matters
        // because two missing keys would also be equal.
        EXPECT_TRUE(keys[0] == keys[1] && keys[0].size() == 36) << keys[0] << " " << keys[1];
        EXPECT_FALSE(end->has_ended());
    }
}

// A service that answers later than the stall limit (3 s against 2 s here; 40 s against 30 s
// on a kiosk) still gets every record once: the next try waits twice as long, and the event's
// Idempotency-Key makes the repeated request harmless; the photo behind it goes.
TEST(Uploader, AServiceThatAnswersLateStillGetsEveryRecordOnce) {
    LogCapture log("quorvin_networking=info");
    Service svc({"--delay", "3", "--slow-path", "/api/games/tracking/"});
    auto box = std::make_shared<outbox::Outbox>(svc.dir.path / "uploads");
    box->add_event(outbox::Event{"start", Json::object(), Uuid::v4()});
    box->add_photo("P", outbox::Photo{PhotoFields{Uuid::v4(), std::nullopt, Json::object(), std::nullopt}, "20261218"});
    auto end = start_worker(Uploader(svc.settings(), box, std::make_shared<DirectQueue>()));
    ASSERT_TRUE(eventually([&] { return box->photos() + box->events() == 0; }, 40s)) << log.text();
    std::vector<Json> events, uploads;
    for (auto& r : svc.requests()) (r["path"] == "/api/upload/" ? uploads : events).push_back(r);
    // The first request is given up at 2 s, before the answer due at 3 s. The second may wait 4 s,
    // so the same delay now fits and no third try is needed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["idempotency_key"], events[1]["idempotency_key"]);
    EXPECT_EQ(events[1].value("duplicate", false), true);  // stored once
    EXPECT_EQ(uploads.size(), 1u);
    EXPECT_EQ(log.count("the next requests wait up to 4 s"), 1u) << log.text();
    EXPECT_FALSE(end->has_ended());
}

// While the disk refuses records, those kept in memory are kept in the spill folder too (a
// tmpfs that a restart of the service keeps): a stop loses nothing, and the next start takes
// them back ahead of anything new, in their order. Without a spill folder they are counted as
// held by memory only, which a stop reports.
TEST(Keeper, RecordsTheDiskRefusesSurviveARestartInTheSpillFolder) {
    TempDir dir;
    // The outbox is moved out of the photos folder and not deleted, so heal() brings back the same
    // folder with whatever it already held. The spill folder "run" lies elsewhere and stays
    // writable.
    auto refuse = [&] {
        std::filesystem::rename(dir.path / "photos" / "outbox", dir.path / "outbox.away");
        dir.write("photos/outbox", "");
    };
    auto heal = [&] {
        std::filesystem::remove(dir.path / "photos" / "outbox");
        std::filesystem::rename(dir.path / "outbox.away", dir.path / "photos" / "outbox");
    };
    outbox::Limits quiet;
    quiet.published = false;
    Uuid visitor = Uuid::v4();
    {
        auto box = std::make_shared<outbox::Outbox>(dir.path / "photos");
        auto spill = std::make_shared<outbox::Outbox>(dir.path / "run", quiet);
        Keeper keeper(box, std::make_shared<DirectQueue>(), spill);
        refuse();
        keeper.take(Track{Track::Event{"start", Json::object()}});
        keeper.take(Track{Track::PhotoFull{shared(solid(64, 64, 1, 2, 3)), Json(), std::nullopt, visitor}});
        keeper.take(Track{Track::Event{"photo", Json::object()}});
        EXPECT_EQ(spill->photos() + spill->events(), 3u);
        MemoryOnly m = memory_only();
        // memory_only() counts records that a stop would lose. These three are also in the spill
        // folder, so they do not count although the keeper still holds them.
        EXPECT_EQ(m.photos + m.events, 0u);  // kept besides memory
    }  // the service stops; the disk heals meanwhile
    heal();
    {
        // New objects over the same two folders stand for the restarted service: what they know of
        // the earlier records can come from the disk alone.
        auto box = std::make_shared<outbox::Outbox>(dir.path / "photos");
        auto spill = std::make_shared<outbox::Outbox>(dir.path / "run", quiet);
        Keeper keeper(box, std::make_shared<DirectQueue>(), spill);
        keeper.flush();  // as the tracker does before each record
        keeper.take(Track{Track::Event{"next-visitor", Json::object()}});  // after what was kept
        // The spill folder must be empty once its records are in the outbox; otherwise the next
        // start would take them in again.
        EXPECT_EQ(spill->photos() + spill->events(), 0u);
        std::vector<std::string> order;
        while (auto e = box->next(0ms)) {
            auto* p = outbox::photo_of(*e);
            order.push_back(p ? p->fields.uuid.text() : std::get<outbox::Event>(e->what).name);
            box->delivered(*e);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"start", visitor.text(), "photo", "next-visitor"}));
    }
    {
        auto box = std::make_shared<outbox::Outbox>(dir.path / "photos");
        Keeper keeper(box, std::make_shared<DirectQueue>());
        refuse();
        keeper.take(Track{Track::Event{"start", Json::object()}});
        keeper.take(Track{Track::PhotoFull{shared(solid(64, 64, 1, 2, 3)), Json(), std::nullopt, std::nullopt}});
        MemoryOnly m = memory_only();
        EXPECT_EQ(m.photos, 1u);
        EXPECT_EQ(m.events, 1u);
        // The capture starts after the records were refused, so it holds the report and not the
        // earlier warning.
        LogCapture log;
        report_memory_only_at_stop();
        EXPECT_EQ(log.count("The kiosk stops with 1 photos, 1 tracking events and 0 other records that only its memory "
                            "held"),
                  1u)
            << log.text();
        heal();
        keeper.flush();
        // Once the records are written, the counts must fall back to 0, or a later stop would
        // report losses that did not happen.
        EXPECT_EQ(memory_only().photos + memory_only().events, 0u);
    }
}

// A photo of the outbox that cannot be read right now (EIO on a failing card, no descriptor
// left; here a folder where its file should be) waits and is tried again; only a photo whose
// file is gone is given up.
TEST(Uploader, APhotoThatCannotBeReadNowWaitsOnlyAMissingOneIsGivenUp) {
    LogCapture log;
    Service svc;
    auto box = std::make_shared<outbox::Outbox>(svc.dir.path / "uploads");
    Uuid unreadable = Uuid::v4(), missing = Uuid::v4();
    box->add_photo("U", outbox::Photo{PhotoFields{unreadable, std::nullopt, Json::object(), std::nullopt}, "20261218"});
    box->add_photo("M", outbox::Photo{PhotoFields{missing, std::nullopt, Json::object(), std::nullopt}, "20261218"});
    auto entries = box->entries();
    ASSERT_EQ(entries.size(), 2u);
    // entries() follows the order of adding, so entry 0 is the photo to be made unreadable and
    // entry 1 the one to go missing. A folder in place of the file exists but cannot be read as a
    // photo, which is a different error from a missing file.
    std::filesystem::remove(box->photo_file(entries[0]));
    std::filesystem::create_directory(box->photo_file(entries[0]));
    std::filesystem::remove(box->photo_file(entries[1]));
    auto end = start_worker(Uploader(svc.settings(), box, std::make_shared<DirectQueue>()));
    ASSERT_TRUE(eventually([&] { return log.count("Cannot read photo " + unreadable.text()) == 1; }, 10s))
        << log.text();
    // The missing photo is still counted because the unreadable one stands before it: the uploader
    // does not pass it by, so it has not yet looked at the second.
    EXPECT_EQ(box->photos(), 2u);  // it waits, and what comes after it
    std::filesystem::remove(box->photo_file(entries[0]));
    std::ofstream(box->photo_file(entries[0])) << "U";  // readable again
    ASSERT_TRUE(eventually([&] { return box->photos() == 0; }, 20s)) << log.text();
    EXPECT_EQ(log.count("Photo " + missing.text() + " of the outbox is lost"), 1u) << log.text();
    // The lost photo leaves the outbox without a request; the one upload belongs to the photo that
    // became readable again.
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(Json::parse(svc.requests()[0]["raw"].get<std::string>())["uuid"], unreadable.text());
    EXPECT_FALSE(end->has_ended());
}
