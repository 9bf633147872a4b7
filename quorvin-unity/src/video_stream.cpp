// Video stream sender.
#include "quorvin_unity/video_stream.hpp"

#include <vector>

#include "quorvin_core/log.hpp"
#include "quorvin_unity/stats.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::video_stream {

// Listens on the port, reports that to the shared link counters, then sends cropped frames to the
// clients it is given. Each frame with data goes out as a 24-byte header followed by its rows,
// which are written straight from the frame's pixels without a copy.
void RgbaNetSender::run() {
    auto log = quorvin_core::log::get("quorvin_unity::video_stream");
    tcp::Listener listener(port_);
    LINKS().listening();
    std::vector<iovec> iov;
    tcp::serve_clients(
        listener, [](bool on) { LINKS().video.connected(on); },
        [&](const std::string& error) { log->error("Cannot get client {}", error); },
        [&](tcp::Socket& client) {
            for (;;) {
                // The frame must stay unchanged until writev_all returns, as the row entries point
                // into it.
                const VideoFrame& frame = input_.recv();
                if (!frame.has_data()) continue;
                quorvin_utils::Crop c = frame.fit(crop_());
                auto header = quorvin_utils::io::crop_header(frame_number_, c);
                iov.clear();
                iov.push_back({header.data(), header.size()});
                quorvin_utils::io::append_rows(iov, frame, c);
                if (auto sent = client.writev_all(iov); !sent) {
                    log->error("Disconnected {}", sent.error());
                    return;
                }
                // Counted only after a complete write, so a failed frame's number is used again
                // for the next client.
                ++frame_number_;
            }
        });
}

}  // namespace quorvin_unity::video_stream
