// Runs the four front-end servers on BASE, BASE+1, BASE+2, BASE+3 until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quorvin_core/supervisor.hpp"
#include "quorvin_unity/landmarks.hpp"
#include "quorvin_unity/state.hpp"
#include "quorvin_unity/video_stream.hpp"

// Runs the landmark sender on BASE, the video sender on BASE+1 and the state pair on BASE+2 and
// BASE+3 under a supervisor on a detached thread. The main thread feeds them every 20 ms, so that
// a client soon receives something. The base port must be given as the first argument.
static quorvin_utils::Crop crop() { return {0, 0, 64, 8}; }

struct Text {
    std::string text;
};
void from_json(const nlohmann::json& j, Text& t) { t.text = j.dump(); }
void to_json(nlohmann::ordered_json& j, const Text& t) { j = t.text; }

int main(int, char** argv) {
    // writev has no flag to suppress SIGPIPE, so a departing client could otherwise end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    auto base = static_cast<uint16_t>(std::atoi(argv[1]));
    quorvin_core::Supervisor s;
    quorvin_unity::landmarks::LandmarkSender landmarks(base);
    quorvin_unity::video_stream::RgbaNetSender video(crop, static_cast<uint16_t>(base + 1));
    quorvin_core::BufOutput<std::optional<quorvin_mediapipe::data::MediapipeModel>> poses;
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> frames;
    // Inputs are connected before the senders are moved into the supervisor.
    quorvin_core::connect(poses, landmarks.buf_input());
    quorvin_core::connect(frames, video.buf_input());
    auto [sync, ends] = quorvin_unity::state::UnityStateSync<Text, Text>::create(static_cast<uint16_t>(base + 2),
                                                                                 static_cast<uint16_t>(base + 3));
    s.add("unity_landmark_sender", std::move(landmarks));
    s.add("unity_video_sender", std::move(video));
    s.add_group(std::move(sync));
    std::thread([&s] { std::move(s).run(); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("listening\n");
    // Output to a pipe is buffered, and the parent process waits for this line.
    std::fflush(stdout);
    for (;;) {
        poses.send(std::nullopt);
        // A row is 64 * 4 = 256 bytes, and the crop covers all eight rows.
        frames.send(quorvin_utils::VideoFrame::raw(64, 8, 256, std::vector<uint8_t>(256 * 8, 1)));
        ends.messages.send(Text{"tick"});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
