// Landmark sender: frame bodies and behaviour on disconnect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvin_unity/landmarks.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_unity::landmarks;
using namespace std::chrono_literals;
using namespace testsupport;
using quorvin_mediapipe::data::Body;
using quorvin_mediapipe::data::BodyLandmarks;

// Checks the landmark JSON as text and the sender's frames over a loopback connection, including
// its return to waiting after a client leaves. The poses come from body(), which sets point 0
// apart from the others and uses binary fractions, so that the printed numbers are exact.
static std::optional<MediapipeModel> body(int points = 33) {
    quorvin_mediapipe::mediapipe::MediapipeData d{std::nullopt, 279, 560, 800, 800};
    d.pose_landmarks.emplace();
    for (int i = 0; i < points; ++i) {
        auto* lm = d.pose_landmarks->add_landmark();
        lm->set_x(i == 0 ? 0.5f : 0.25f);
        lm->set_y(i == 0 ? 0.5f : 0.75f);
        lm->set_z(-0.125f);
    }
    return MediapipeModel{Body{*BodyLandmarks::try_from(d)}};
}

TEST(LandmarkJson, EmptyAndBody) {
    EXPECT_EQ(landmark_list_json(std::nullopt), R"({"landmarks":[]})");
    EXPECT_EQ(landmark_list_json(std::nullopt).size(), 16u);
    auto j = nlohmann::json::parse(landmark_list_json(body()));
    ASSERT_EQ(j["landmarks"].size(), 33u);
    EXPECT_EQ(j["landmarks"][0].dump(), R"({"x":0.5,"y":0.5,"z":-0.125})");
    EXPECT_EQ(nlohmann::json::parse(landmark_list_json(body(25)))["landmarks"].size(), 25u);
    // Compared as raw text, since parsing would hide spacing and key order: 14 characters of
    // opening, 28 for the first point, then a comma and a brace make 44.
    EXPECT_EQ(landmark_list_json(body()).substr(0, 44), R"({"landmarks":[{"x":0.5,"y":0.5,"z":-0.125},{)");
}

TEST(LandmarkSender, FramesAndDisconnect) {
    LogCapture log("quorvin_unity=info");
    int port = free_port();
    LandmarkSender sender(static_cast<uint16_t>(port));
    quorvin_core::BufOutput<std::optional<MediapipeModel>> poses;
    quorvin_core::connect(poses, sender.buf_input());
    start_worker(std::move(sender));
    int c = connect_loopback(port);
    // Gives the sender time to accept the client before the first pose.
    std::this_thread::sleep_for(100ms);
    poses.send(std::nullopt);
    EXPECT_EQ(read_frame(c), R"({"landmarks":[]})");
    poses.send(body());
    auto f = read_frame(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(nlohmann::json::parse(*f)["landmarks"].size(), 33u);
    close(c);
    // The first write after the close can still succeed, as the kernel takes the bytes before the
    // reset arrives. Sending therefore repeats, for about one second at most.
    for (int i = 0; i < 50 && log.count("Unity landmark sender failed to write") == 0; ++i) {
        poses.send(std::nullopt);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(log.count("Unity landmark sender failed to write"), 1u);
    // Once at the start, once after the lost client.
    EXPECT_TRUE(eventually([&] { return log.count("Waiting for unity landmark connection...") == 2; }));
    quorvin_core::log::set_directives("");
}
