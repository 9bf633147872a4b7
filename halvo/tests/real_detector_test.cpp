// The real MediaPipe detectors on a photograph of a standing person facing the camera, and
// the kiosk's verdicts on their answers: a person facing the camera, no hand raised.
#include <gtest/gtest.h>

#include "halvo/activation.hpp"
#include "quorvin_mediapipe/person.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_mediapipe;
using namespace std::chrono_literals;
using quorvin_utils::Crop;
using quorvin_utils::VideoFrame;

static Crop default_crop() { return Crop{279, 560, 800, 800}; }

// The photograph scaled to 800 x 800 and placed in a 1920 x 1080 frame at the default crop.
static VideoFrame photo_frame() {
    testsupport::TempDir dir;
    auto raw = dir.path / "person.rgba";
    EXPECT_EQ(
        testsupport::sh("ffmpeg -nostdin -v error -y -i " PERSON_JPG " -vf scale=800:800 -pix_fmt rgba -f rawvideo " +
                        raw.string()),
        0);
    std::string bytes = testsupport::read_file(raw);
    std::vector<uint8_t> data(1920 * 1080 * 4, 0);
    for (size_t y = 0; y < 800 && bytes.size() == 800 * 800 * 4; ++y) {
        std::memcpy(&data[((279 + y) * 1920 + 560) * 4], &bytes[y * 800 * 4], 800 * 4);
    }
    return VideoFrame::raw(1920, 1080, 1920 * 4, std::move(data));
}

// Both real detectors: MediaPipe 1.x's (.venv) and the legacy one (.venv-legacy). Each
// interpreter and script may be replaced through the environment (another build of
// MediaPipe, such as the aarch64 wheels under the emulator, which take their time to load,
// or a detector package's).
struct Detector {
    const char* name;
    const char* python;
    const char* script;
    const char* python_variable;
    const char* script_variable;
};

static std::string from_environment(const char* variable, const char* otherwise) {
    const char* other = std::getenv(variable);
    return other && *other ? other : otherwise;
}

static std::string python_of(const Detector& d) { return from_environment(d.python_variable, d.python); }

class RealDetector : public testing::TestWithParam<Detector> {};

INSTANTIATE_TEST_SUITE_P(Both, RealDetector,
                         testing::Values(Detector{"Tasks", VENV_PYTHON, POSE_DETECTOR, "HALVO_DETECTOR_PYTHON",
                                                  "HALVO_DETECTOR_SCRIPT"},
                                         Detector{"Legacy", LEGACY_VENV_PYTHON, LEGACY_POSE_DETECTOR,
                                                  "HALVO_LEGACY_DETECTOR_PYTHON", "HALVO_LEGACY_DETECTOR_SCRIPT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RealDetector, FindsThePersonInAPhotograph) {
    const std::string python = python_of(GetParam());
    if (python.empty()) {
        GTEST_SKIP() << "no " << GetParam().name << " detector on this system";
    }
    if (testsupport::sh(python + " -c 'import mediapipe' 2>/dev/null") != 0) {
        GTEST_SKIP() << "MediaPipe is not installed for " << python << " (scripts/venv.sh installs it)";
    }
    pose_new::MediapipePoseNew worker(python, from_environment(GetParam().script_variable, GetParam().script),
                                      default_crop, 300s);
    quorvin_core::BufOutput<VideoFrame> feed;
    pose_new::PoseInput out;
    quorvin_core::connect(feed, worker.buf_input());
    quorvin_core::connect(worker.buf_output(), out);
    auto end = testsupport::start_worker(std::move(worker));
    VideoFrame picture = photo_frame();
    const data::BodyLandmarks* body = nullptr;
    const std::optional<data::MediapipeModel>* answer = nullptr;
    for (int i = 0; i < 5 && !body; ++i) {
        feed.send(picture);
        answer = out.recv_timeout(60s);
        ASSERT_NE(answer, nullptr) << end->message();
        body = data::body_of(*answer);
    }
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->points.size(), 33u);
    // Both hand rules, over a window of the same answer: no hand is up.
    for (bool dot : {true, false}) {
        halvo::activation::HandIsUp<quorvin_utils::ManualClock> hands(dot);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(hands.update(body).value_or(0), 0u) << (dot ? "forearm rule" : "height rule");
            quorvin_utils::ManualClock::advance(20ms);
        }
    }
    // Every landmark lies on the man: in the photograph he stands within columns 170-250
    // and rows 125-295 of 400, that is frame x 900-1060 and y 510-880.
    for (size_t i = 0; i < body->points.size(); ++i) {
        EXPECT_GT(body->points[i].x, 900) << i;
        EXPECT_LT(body->points[i].x, 1060) << i;
        EXPECT_GT(body->points[i].y, 510) << i;
        EXPECT_LT(body->points[i].y, 880) << i;
    }
    EXPECT_TRUE(person::is_person(*answer));
}
