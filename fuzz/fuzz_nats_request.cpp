// NATS requests on the kiosk's own subject: the request body and every command's handling,
// with registered settings, a snapshot source, the application's channel and a tracker that
// keeps nothing (so an erase request is answered) in place.
#include "quorvin_config/dyn_config.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_networking/tracker.hpp"

#include <thread>

namespace {

namespace qn = quorvin_networking::quorvin_nats;

struct Rig {
    quorvin_core::BufOutput<quorvin_utils::VideoFrame> frames;
    qn::SharedFrameInput frame;
    std::optional<quorvin_core::Sender<qn::Json>> app;
    quorvin_core::Receiver<qn::Json> app_end;
    Rig() {
        namespace dc = quorvin_config::dyn_config;
        dc::register_setting<uint32_t>("video_left", 560, {"number", {{"min", 0}, {"max", 1920}, {"step", 1}}});
        dc::register_setting<int32_t>("signed", -1);
        dc::register_setting<float>("ratio", 0.5f);
        dc::register_setting<bool>("flag", false);
        dc::register_setting<std::string>("name", "kiosk");
        quorvin_core::connect(frames, frame.input);
        frames.send(quorvin_utils::VideoFrame::raw(32, 16, 128, std::vector<uint8_t>(128 * 16, 200)));
        auto [tx, rx] = quorvin_core::make_channel<qn::Json>();
        app = std::move(tx);
        app_end = std::move(rx);
        auto tracker = quorvin_networking::webapi::Tracker::init(quorvin_networking::webapi::Settings{});
        std::thread([t = std::move(*tracker)]() mutable {
            try {
                t.run();
            } catch (const std::exception&) {
                // its channel closes as the process ends
            }
        }).detach();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    auto request = qn::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request) return 0;
    try {
        (void)qn::handle_request(*request, rig.frame, rig.app, 7);
    } catch (const std::exception&) {
        // The request task replies with the error and goes on.
    }
    std::optional<qn::Json> v;
    while (rig.app_end.try_recv(v) == quorvin_core::TryRecv::Value) {}
    return 0;
}
