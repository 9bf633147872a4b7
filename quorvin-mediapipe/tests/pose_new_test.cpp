// The pose detector worker against the scripted detector, a real child process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvin_mediapipe/person.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_mediapipe;
using namespace quorvin_mediapipe::pose_new;
using namespace std::chrono_literals;
using quorvin_utils::Crop;
using quorvin_utils::VideoFrame;
using testsupport::TempDir;

// Crop that the worker reads through test_crop, which takes no arguments, so a test changes the
// region by assigning here between pictures. The values are top, left, width and height, as the
// request headers checked below show.
static Crop g_crop{279, 560, 800, 800};
static Crop test_crop() { return g_crop; }

// Four bytes a pixel and rows without padding: the default picture has a stride of 7680 bytes,
// every byte set to `value`.
static VideoFrame frame(uint32_t w = 1920, uint32_t h = 1080, uint8_t value = 200) {
    return VideoFrame::raw(w, h, size_t{w} * 4, std::vector<uint8_t>(size_t{w} * h * 4, value));
}

// A detector started through a wrapper script, so that it gets its options; the pose it
// answers with is whatever the control file names.
struct Detector {
    // Declared first and so destroyed last: the folder with the script, control file and request
    // log outlives the worker's handle.
    TempDir dir;
    quorvin_core::BufOutput<VideoFrame> feed;
    PoseInput out;
    std::shared_ptr<testsupport::WorkerEnd> end;

    // The crop is reset because an earlier test may have changed it, and the pose is written
    // before the worker can start a detector that looks for it. The shell replaces itself with
    // python3 through exec, so the detector keeps the process and the streams the worker opened.
    // Both connections are made before the worker is moved away.
    explicit Detector(const std::string& pose = "facing", std::string python = "/bin/sh") {
        g_crop = Crop{279, 560, 800, 800};
        set_pose(pose);
        dir.write("run.sh", "exec python3 " SCRIPTED_DETECTOR " --control " + (dir.path / "pose").string() +
                                " --record " + (dir.path / "requests.jsonl").string() + "\n");
        MediapipePoseNew worker(python, (dir.path / "run.sh").string(), test_crop, 0ms);
        quorvin_core::connect(feed, worker.buf_input());
        quorvin_core::connect(worker.buf_output(), out);
        end = testsupport::start_worker(std::move(worker));
    }
    void set_pose(const std::string& pose) { dir.write("pose", pose); }
    // Reads the whole log again on each call, one JSON object per line, so the result holds every
    // request since this detector started.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        std::istringstream in(testsupport::read_file(dir.path / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Sends a picture and waits for the published answer.
    const std::optional<data::MediapipeModel>* ask(VideoFrame f) {
        feed.send(std::move(f));
        return out.recv_timeout(10s);
    }
    // Polls for up to 5 s (200 times 25 ms) and reads the message only once the worker has ended.
    bool ended_with(const std::string& text) {
        for (int i = 0; i < 200 && !end->has_ended(); ++i) std::this_thread::sleep_for(25ms);
        return end->has_ended() && end->message().find(text) != std::string::npos;
    }
};

TEST(PoseNew, RequestHeaderAndPlacement) {
    Detector d;
    auto* r = d.ask(frame());
    ASSERT_NE(r, nullptr);
    const data::BodyLandmarks* body = data::body_of(*r);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->points.size(), 33u);
    // The middle of the 800 x 800 crop in picture coordinates: 560 + 400 = 960 across and 279 +
    // 400 = 679 down.
    auto centre = body->transform.apply({0.5f, 0.5f});
    EXPECT_FLOAT_EQ(centre.x, 960.0f);
    EXPECT_FLOAT_EQ(centre.y, 679.0f);
    EXPECT_FLOAT_EQ(body->points[11].x, 560.0f + 0.6f * 800.0f);
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dump(),
              R"({"left":560,"row":3200,"sequence":1,"size":2560000,"top":279,"width":800,"zero":false})");
}

// A width of 805 is sent as 800, and a height of 0 still makes a request, with size 0. In the 640
// x 360 picture 640 - 560 = 80 columns and 360 - 279 = 81 rows remain, so a row takes 320 bytes
// and the whole 25920. The wanted texts rely on dump() writing keys in sorted order.
TEST(PoseNew, CropShapes) {
    Detector d;
    struct Case {
        Crop crop;
        VideoFrame frame;
        const char* want;
    } cases[] = {
        {{279, 560, 805, 800}, frame(), R"("row":3200,"sequence":1,"size":2560000,"top":279,"width":800)"},
        {{279, 560, 800, 0}, frame(), R"("row":3200,"sequence":2,"size":0,"top":279,"width":800)"},
        // Larger than the picture: fitted to it, and the header carries the fitted values.
        {{279, 560, 800, 800}, frame(640, 360), R"("row":320,"sequence":3,"size":25920,"top":279,"width":80)"},
    };
    for (auto& c : cases) {
        g_crop = c.crop;
        ASSERT_NE(d.ask(std::move(c.frame)), nullptr);
        EXPECT_NE(d.requests().back().dump().find(c.want), std::string::npos) << d.requests().back().dump();
    }
}

TEST(PoseNew, PictureWithoutPixelsSendsNothing) {
    Detector d;
    ASSERT_NE(d.ask(frame()), nullptr);
    // An answer is still published, but empty, and no sequence number is used up: the next real
    // picture is request 2.
    auto* r = d.ask(VideoFrame());
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->has_value());
    ASSERT_NE(d.ask(frame()), nullptr);
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["sequence"], 2);
}

TEST(PoseNew, ResetSendsOneBlackPicture) {
    Detector d;
    // Set before the first picture, the flag is cleared by the time its answer arrives, so only
    // that request is marked zero.
    RESET_POSE() = true;
    ASSERT_NE(d.ask(frame()), nullptr);
    EXPECT_FALSE(RESET_POSE());
    ASSERT_NE(d.ask(frame()), nullptr);
    auto reqs = d.requests();
    EXPECT_TRUE(reqs[0]["zero"]);
    EXPECT_FALSE(reqs[1]["zero"]);
}

TEST(PoseNew, AnswersWithoutBody) {
    Detector d("nobody");
    // One detector serves all five poses, so the sequence reaching 5 shows that an unusable answer
    // neither ends the worker nor restarts its count.
    for (const char* pose : {"nobody", "twenty", "garbage", "facing", "body25"}) {
        d.set_pose(pose);
        auto* r = d.ask(frame());
        ASSERT_NE(r, nullptr) << pose;
        bool body = data::body_of(*r) != nullptr;
        EXPECT_EQ(body, std::string(pose) == "facing" || std::string(pose) == "body25") << pose;
    }
    EXPECT_EQ(d.requests().back()["sequence"], 5);
    d.set_pose("nan");
    auto* r = d.ask(frame());
    ASSERT_NE(data::body_of(*r), nullptr);  // present but unusable: no rule accepts it
    EXPECT_FALSE(person::is_person(*r));
}

TEST(PoseNew, FatalConversationFaults) {
    struct Case {
        const char* pose;
        const char* error;
    } cases[] = {
        {"exit", "Cannot read the pose detector's answer: failed to fill whole buffer"},
        {"short_header", "Message header of incorrect size"},
        {"truncated", "Cannot read landmarks from stdout."},
    };
    for (auto& c : cases) {
        // Each fault ends its worker, so every case needs a fresh detector. The picture is sent
        // without ask(), which would wait for an answer that never comes.
        Detector d(c.pose);
        d.feed.send(frame());
        EXPECT_TRUE(d.ended_with(c.error)) << c.pose << ": " << d.end->message();
    }
}

TEST(PoseNew, WriteToExitedDetectorIsFatal) {
    Detector d("exit");
    d.feed.send(frame());
    ASSERT_TRUE(d.ended_with("Cannot read"));
    // A second worker whose detector is gone before the request: the write fails.
    TempDir dir;
    // This script exits without reading anything. It has to be gone before the picture is sent,
    // otherwise the write could succeed and the fault would show up as a failed read, as in the
    // first half.
    dir.write("gone.sh", "exit 0\n");
    MediapipePoseNew worker("/bin/sh", (dir.path / "gone.sh").string(), test_crop, 300ms);
    quorvin_core::BufOutput<VideoFrame> feed;
    quorvin_core::connect(feed, worker.buf_input());
    auto end = testsupport::start_worker(std::move(worker));
    feed.send(frame());
    for (int i = 0; i < 200 && !end->has_ended(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(end->has_ended());
    EXPECT_NE(end->message().find("Cannot write a request to the pose detector"), std::string::npos) << end->message();
}

TEST(PoseNew, MissingInterpreter) {
    // The failed start is reported through the worker's end and not thrown from the constructor,
    // so the picture can still be sent.
    Detector d("facing", "/nonexistent/python");
    d.feed.send(frame());
    EXPECT_TRUE(d.ended_with("Mediapipe failed to start: No such file or directory")) << d.end->message();
}
