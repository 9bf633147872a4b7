// halvo-frontend against the real front-end servers: one whole journey.
#include <gtest/gtest.h>

#include "quorvin_core/supervisor.hpp"
#include "quorvin_unity/landmarks.hpp"
#include "quorvin_unity/state.hpp"
#include "quorvin_unity/video_stream.hpp"
#include "testsupport/testsupport.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

// Starts the frontend as a child process and plays the controller's side with the project's own
// servers on a block of four free ports. The test sends messages through the state link and checks
// the commands that come back, while pictures and poses flow on the other two links. It then
// checks the child's printed lines and its exit after SIGTERM. The two structs with their JSON
// functions define what the state link carries.
struct Command {
    std::string command;
};
void from_json(const nlohmann::json& j, Command& c) { c.command = j.at("command").get<std::string>(); }
struct Message {
    std::string message;
    bool hands_up;
};
void to_json(nlohmann::ordered_json& j, const Message& m) { j = {{"message", m.message}, {"hands_up", m.hands_up}}; }

static quorvin_utils::Crop crop() { return {0, 0, 64, 32}; }

TEST(Frontend, CompletesOneJourneyAndStopsOnSigterm) {
    int base = free_port_block(4);
    // The offsets follow port_of: commands on base + 2 and messages on base + 3, with landmarks on
    // base and video on base + 1 below.
    auto [sync, ends] = quorvin_unity::state::UnityStateSync<Message, Command>::create(static_cast<uint16_t>(base + 2),
                                                                                       static_cast<uint16_t>(base + 3));
    quorvin_unity::landmarks::LandmarkSender landmarks(static_cast<uint16_t>(base));
    quorvin_unity::video_stream::RgbaNetSender video(crop, static_cast<uint16_t>(base + 1));
    quorvin_core::BufOutput<std::optional<quorvin_mediapipe::data::MediapipeModel>> poses;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> frames;
    // The inputs are connected before the senders are moved into their workers.
    quorvin_core::connect(poses, landmarks.buf_input());
    quorvin_core::connect(frames, video.buf_input());
    start_worker(std::move(landmarks));
    start_worker(std::move(video));
    quorvin_core::Supervisor s;
    s.add_group(std::move(sync));
    std::thread([s = std::move(s)]() mutable { std::move(s).run(); }).detach();

    // The empty DISPLAY makes run_window return false, so the test needs no screen.
    Child frontend({FRONTEND}, fs::current_path(),
                   {{"HALVO_FRONTEND_PORT_BASE", std::to_string(base)}, {"DISPLAY", ""}});
    auto next = [&commands = ends.commands] {
        auto c = commands.recv_timeout(10s);
        // A timeout gives a readable text, so the comparison fails with a message and no empty
        // optional is read.
        return c ? c->command : std::string("(none)");
    };
    EXPECT_EQ(next(), "activation");
    // 30 rounds of 50 ms take at least 1.5 s, longer than the frontend's one-second report
    // interval.
    for (int i = 0; i < 30; ++i) {  // pictures and landmarks flow while the journey runs
        // A row is 64 * 4 = 256 bytes, so 32 rows need 8192.
        frames.send(quorvin_utils::VideoFrame::raw(64, 32, 256, std::vector<uint8_t>(256 * 32, 7)));
        poses.send(std::nullopt);
        std::this_thread::sleep_for(50ms);
    }
    ends.messages.send(Message{"activation", false});  // a hand down is no reason to move on
    ends.messages.send(Message{"activation", true});
    EXPECT_EQ(next(), "photo");
    ends.messages.send(Message{"confirmation", true});
    EXPECT_EQ(next(), "confirmation");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(next(), "activation");
    // The three seconds begin in the frontend before t0 is taken here, so the measured time can be
    // a little shorter; 2500 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
    ASSERT_TRUE(frontend.wait_for_output("step: activation", 2s)) << frontend.output();
    EXPECT_NE(frontend.output().find("step: photo\n"), std::string::npos);
    EXPECT_NE(frontend.output().find("step: confirmation\n"), std::string::npos);
    EXPECT_TRUE(frontend.wait_for_output(" pictures, ", 3s)) << frontend.output();
    std::string out = frontend.output();
    // Seconds without traffic are accepted while the links come up, but three empty reports in a
    // row are not.
    EXPECT_EQ(out.find("traffic: 0 pictures, 0 landmark lists\ntraffic: 0 pictures, 0 landmark lists\ntraffic: 0 "
                       "pictures, 0 landmark lists\n"),
              std::string::npos)
        << out;
    frontend.signal(SIGTERM);
    EXPECT_EQ(frontend.wait_exit(3s), 0);
    EXPECT_NE(frontend.output().find("halvo-frontend stopped"), std::string::npos);
}
