// The front-end's command stream: length-prefixed frames, the command JSON, its meta text
// and what the interaction state does with them. The input is tried twice: as the bytes
// of a connection (frames) and as one frame body.
#include <cstring>

#include "halvo/state.hpp"
#include "quorvin_unity/state.hpp"
#include "memory_reader.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace {

using halvo::state::UnityCommand;

struct Rig {
    quorvin_core::Receiver<halvo::state::UnityMessage> messages;
    quorvin_core::Receiver<quorvin_networking::webapi::Track> records;
    halvo::view::Board board;
    std::unique_ptr<halvo::state::State> state;
    Rig() {
        auto [mtx, mrx] = quorvin_core::make_channel<halvo::state::UnityMessage>();
        auto [ttx, trx] = quorvin_core::make_channel<quorvin_networking::webapi::Track>();
        messages = std::move(mrx);
        records = std::move(trx);
        state =
            std::make_unique<halvo::state::State>(mtx, ttx, [](const std::string& name, const nlohmann::json& meta) {
                (void)quorvin_utils::cut_for_log(name);
                (void)quorvin_utils::json::compact(meta);
            },
            board);
        // Confirmations post photo records that share this picture.
        state->set_photo(std::make_shared<const quorvin_utils::VideoFrame>(
            quorvin_utils::VideoFrame::raw(64, 64, 256, std::vector<uint8_t>(64 * 256, 9))));
    }
    void perform(std::string_view body) {
        auto command = quorvin_unity::state::parse_command<UnityCommand>(body);
        if (!command) return;
        (void)quorvin_utils::cut_for_log(halvo::state::debug_form(*command));
        state->set_command(std::move(*command));
        state->apply_message_rule();
    }
    void drain() {
        std::optional<halvo::state::UnityMessage> m;
        while (messages.try_recv(m) == quorvin_core::TryRecv::Value) {}
        std::optional<quorvin_networking::webapi::Track> t;
        while (records.try_recv(t) == quorvin_core::TryRecv::Value) {}
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    MemoryReader input(data, size);
    auto read = [&](void* out, size_t n) { return input.read_exact(out, n); };
    std::string body;
    while (quorvin_unity::state::read_command_frame(read, body)) {
        if (!body.empty()) rig.perform(body);
    }
    rig.perform(std::string_view(reinterpret_cast<const char*>(data), size));
    rig.drain();
    return 0;
}
