// Networking worker groups.
#include "quorvin_networking/lib.hpp"

#include "quorvin_core/error.hpp"

namespace quorvin_networking {

// Builds the web-service and NATS workers and moves them into a supervisor, which uses up the
// group they came from. The uploader takes its settings, outbox and direct queue from the tracker,
// so both work on the same records.
void WebControl::add_to_supervisor(quorvin_core::Supervisor& supervisor) && {
    auto tracker = webapi::Tracker::init(settings_);
    if (!tracker) quorvin_core::fail("The web-service group can be added to a supervisor only once");
    // Built before the tracker is moved away on the next line, since it reads from it.
    webapi::Uploader uploader(tracker->settings(), tracker->outbox(), tracker->direct());
    supervisor.add("tracker", std::move(*tracker));
    supervisor.add("uploader", std::move(uploader));
    supervisor.add("heartbeat", webapi::Heartbeat(period_, settings_));
}

Networking Networking::new_with_app(quorvin_core::BufOutput<quorvin_utils::VideoFrame>& frames,
                                    std::optional<quorvin_core::Sender<quorvin_nats::Json>> app,
                                    quorvin_nats::StatusReport report) {
    const auto& config = quorvin_config::config::CONFIG();
    // Without NATS in the configuration the group is empty, and add_to_supervisor adds nothing.
    if (!config.nats) return Networking(std::nullopt);
    auto shared = std::make_shared<quorvin_nats::SharedFrameInput>();
    shared->connect(frames);
    std::vector<std::filesystem::path> id_files = quorvin_nats::MACHINE_ID_FILES;
    // A configured file replaces the default list instead of joining it.
    if (config.nats->machine_id_file) id_files = {*config.nats->machine_id_file};
    return Networking(quorvin_nats::Nats(*config.nats, std::move(shared), std::move(app), config.instance, id_files,
                                         std::move(report)));
}

void Networking::add_to_supervisor(quorvin_core::Supervisor& supervisor) && {
    if (nats_) supervisor.add("nats", std::move(*nats_));
}

}  // namespace quorvin_networking
