// Landmark sender.
#include "quorvin_unity/landmarks.hpp"

#include "quorvin_core/log.hpp"
#include "quorvin_unity/stats.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::landmarks {

namespace {
// Turns each pose value from the input buffer into one JSON frame and writes it to the connected
// client. run() never returns: serve_clients accepts a client, and the inner loop receives,
// serialises and writes until a write fails.
constexpr const char* TARGET = "quorvin_unity::landmarks";
}

std::string landmark_list_json(const std::optional<MediapipeModel>& value) {
    std::string out = "{\"landmarks\":[";
    // Without a body the loop is skipped, yet a valid frame still goes out: {"landmarks":[]}.
    if (const auto* body = quorvin_mediapipe::data::body_of(value)) {
        auto detector = body->in_detector_space();
        // The fixed text takes 16 bytes (14 to open, 2 to close); 48 per point is an estimate, and
        // the string grows if it is exceeded.
        out.reserve(16 + detector.points3d.size() * 48);
        bool first = true;
        for (const auto& v : detector.points3d) {
            if (!first) out += ',';
            first = false;
            quorvin_mediapipe::mediapipe::append_json(out, v);
        }
    }
    out += "]}";
    return out;
}

bool write_data_to_stream(tcp::Socket& stream, const std::string& bytes) {
    size_t written = 0;
    if (auto sent = stream.write_frame(bytes, &written); !sent) {
        auto log = quorvin_core::log::get(TARGET);
        // The count includes the 4-byte length prefix, so 3 means the length was cut short and 4
        // means the body failed.
        if (written < 4)
            log->error("Unity landmark sender failed to write len. Cause: {}", sent.error());
        else
            log->error("Unity landmark sender failed to write data. Cause: {}", sent.error());
        return false;
    }
    return true;  // nothing is buffered in user space: there is nothing left to flush
}

void LandmarkSender::run() {
    auto log = quorvin_core::log::get(TARGET);
    // Throws when the port cannot be bound, so listening() below counts only a port that really
    // listens.
    tcp::Listener listener(port_);
    LINKS().listening();
    log->info("Waiting for unity landmark connection...");
    tcp::serve_clients(
        listener, [](bool on) { LINKS().landmarks.connected(on); },
        [&](const std::string& error) {
            log->error("Unity landmark client connection lost. Cause: {}", error);
            log->info("Waiting for unity landmark connection...");
        },
        [&](tcp::Socket& client) {
            for (;;) {
                const std::optional<MediapipeModel>& value = input_.recv();
                // A failed frame is not retried; leaving the loop lets serve_clients mark the link
                // disconnected and accept the next client.
                if (!write_data_to_stream(client, landmark_list_json(value))) break;
            }
            log->info("Waiting for unity landmark connection...");
        });
}

}  // namespace quorvin_unity::landmarks
