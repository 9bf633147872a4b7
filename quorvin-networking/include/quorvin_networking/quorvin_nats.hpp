// NATS remote control: discovery on "quorvin" (answered on "quorvin.register") and the
// requests sent to "quorvin.<machine id>", handled one at a time.
//
// The "nats" worker connects (with the token when one is configured; the token is never
// logged), starts one thread per subscription, and then waits forever. A server that is
// absent at start-up is tried again and again; a lost connection is reconnected for ever
// (subscriptions resume by themselves). Each change is logged with the server's address. Replies are compact JSON
// with sorted keys, or for "image" the raw bytes of a JPEG at half size.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_config/config.hpp"
#include "quorvin_core/buf.hpp"
#include "quorvin_core/channel.hpp"
#include "quorvin_core/expected.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_networking/nats_stats.hpp"
#include "quorvin_utils/text.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_networking::quorvin_nats {

using Json = nlohmann::json;
using quorvin_utils::VideoFrame;

using quorvin_utils::redacted_address;

// True when the configuration asks for TLS (a tls:// server, a CA file or a client
// certificate).
bool uses_tls(const quorvin_config::config::NatsConfig& config);
// Sets up TLS on NATS options when the configuration asks for it: the server's certificate
// is verified against the CA and `expected_host`. The reason when something went wrong.
quorvin_core::Expected<> set_up_tls(struct __natsOptions* opts, const quorvin_config::config::NatsConfig& config,
                                    const std::string& expected_host);
// The groups of addresses the worker connects to, one group at a time: every node at once,
// or (TLS with nodes of different hosts) each node alone, so that its certificate is
// checked against its own host.
std::vector<std::vector<std::string>> node_groups(const quorvin_config::config::NatsConfig& config);
// Why a credentials file (NKey seed, user credentials) needs care: readable by others than
// its owner ("" when it is not, or cannot be looked at).
std::string credentials_warning(const std::string& file);

// Where the machine identifier is read when quorvin.toml names no file.
inline const std::vector<std::filesystem::path> MACHINE_ID_FILES = {"/var/lib/dbus/machine-id", "/etc/machine-id"};

// The machine identifier: the first readable of the files, trimmed. Throws naming them,
// or naming the file when what it holds is empty or cannot be a subject token.
std::string machine_id(const std::vector<std::filesystem::path>& files = MACHINE_ID_FILES);

// The newest frame as a JPEG of half its width and height (quality 50, Gaussian
// downscale), or nothing before the first frame.
struct SharedFrameInput {
    quorvin_core::Mutex mutex;
    quorvin_core::BufInput<VideoFrame> input GUARDED_BY(mutex);

    // Joins the input to the frames' output (when the workers are wired).
    void connect(const quorvin_core::BufOutput<VideoFrame>& frames) {
        quorvin_core::MutexLock lock(mutex);
        quorvin_core::connect(frames, input);
    }
};
std::optional<std::string> get_image(SharedFrameInput& frame);

// A request body: {"command": text, "payload": any} (both required) or [command, payload].
struct NatsRequest {
    std::string command;
    Json payload;
};
// The body is read with the bounded JSON reader (size and depth limits, no duplicate key);
// the reason when it is not a request.
quorvin_core::Expected<NatsRequest> parse_request(std::string_view body);

// The health report that answers "status", for the kiosk known as the given machine
// identifier; the application hands it to the worker.
using StatusReport = std::function<Json(const std::string& machine_id)>;

// What a request does and what it answers: JSON, raw bytes, or nothing.
struct Reply {
    std::optional<std::string> bytes;
};

// The update of "set_config" (an object of settings): checked whole, applied and saved, or
// refused naming the key; the answer is {"config": …} with "error" when refused. `origin`
// names who asked in the log line of a changed setting.
Reply apply_settings(const Json& payload, const std::string& origin);

// `origin` names who asked (the request's subject) in the log line of a changed setting.
Reply handle_request(const NatsRequest& request, SharedFrameInput& frame,
                     const std::optional<quorvin_core::Sender<Json>>& app, uint32_t instance,
                     const std::string& origin = "", const StatusReport& report = nullptr);

class Nats : public quorvin_core::Worker {
public:
    Nats(quorvin_config::config::NatsConfig config, std::shared_ptr<SharedFrameInput> frame,
         std::optional<quorvin_core::Sender<Json>> app, uint32_t instance,
         std::vector<std::filesystem::path> machine_id_files = MACHINE_ID_FILES,
         StatusReport report = nullptr)
        : config_(std::move(config)),
          frame_(std::move(frame)),
          app_(std::move(app)),
          instance_(instance),
          id_files_(std::move(machine_id_files)),
          report_(std::move(report)) {}
    [[noreturn]] void run() override;

private:
    quorvin_config::config::NatsConfig config_;
    std::shared_ptr<SharedFrameInput> frame_;
    std::optional<quorvin_core::Sender<Json>> app_;
    uint32_t instance_;
    std::vector<std::filesystem::path> id_files_;
    StatusReport report_;
};

}  // namespace quorvin_networking::quorvin_nats
