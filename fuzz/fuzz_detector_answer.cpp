// The pose detector's answers: the answer header, the landmark protobuf, and every rule
// that consumes the landmarks (validation, presence, hands, pose reset, the front-end's
// landmark JSON). The input is tried as a stream of answers and as one bare payload.
#include <cstring>

#include "halvo/activation.hpp"
#include "halvo/interaction.hpp"
#include "quorvin_mediapipe/person.hpp"
#include "quorvin_mediapipe/pose_new.hpp"
#include "quorvin_unity/landmarks.hpp"
#include "memory_reader.hpp"

namespace {

namespace mp = quorvin_mediapipe;

class Memory : public mp::pose_new::ByteSource {
public:
    Memory(const uint8_t* data, size_t size) : reader_(data, size) {}
    quorvin_core::Expected<> read_exact(uint8_t* out, size_t n) override { return reader_.read_exact(out, n); }

private:
    MemoryReader reader_;
};

void consume(mp::mediapipe::MediapipeData d) {
    static halvo::activation::HandIsUp<> dot_hands(true), height_hands(false);
    static halvo::PoseReset reset(150.0f, 0.0f);
    std::optional<mp::data::MediapipeModel> model;
    if (auto body = mp::data::BodyLandmarks::try_from(std::move(d))) model = mp::data::Body{std::move(*body)};
    (void)mp::person::is_person(model);
    (void)quorvin_unity::landmarks::landmark_list_json(model);
    const mp::data::BodyLandmarks* body = mp::data::body_of(model);
    (void)dot_hands.update(body);
    (void)height_hands.update(body);
    if (body) (void)reset.check(*body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Memory source(data, size);
    std::vector<uint8_t> payload;
    try {
        for (int i = 0; i < 16; ++i) {
            if (auto answer = mp::pose_new::read_answer(source, payload)) consume(std::move(*answer));
        }
    } catch (const quorvin_core::Error&) {
        // A cut-short or oversized answer: the worker's fatal path.
    }
    mp::mediapipe::MediapipeData bare{std::nullopt, 279, 560, 800, 800};
    ::mediapipe::NormalizedLandmarkList list;
    if (list.ParseFromArray(data, static_cast<int>(size))) bare.pose_landmarks = std::move(list);
    consume(std::move(bare));
    mp::pose_new::RESET_POSE() = false;
    return 0;
}
