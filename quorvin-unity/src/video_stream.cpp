// Video stream sender.
#include "quorvin_unity/video_stream.hpp"

#include <vector>

#include "quorvin_core/log.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::video_stream {

std::array<uint8_t, 24> frame_header(uint32_t frame_number, const quorvin_utils::Crop& c) {
    using quorvin_utils::io::put_u32;
    std::array<uint8_t, 24> h{};
    uint64_t w = c.width & ~uint64_t{15};
    put_u32(&h[0], frame_number);
    put_u32(&h[4], w * 4 * c.height);
    put_u32(&h[8], w * 4);
    put_u32(&h[12], w);
    put_u32(&h[16], c.top);
    put_u32(&h[20], c.left);
    return h;
}

void RgbaNetSender::run() {
    auto log = quorvin_core::log::get("quorvin_unity::video_stream");
    tcp::Listener listener(port_);
    std::vector<iovec> iov;
    for (;;) {
        std::string error;
        tcp::Socket client = listener.accept(error);
        if (!client) {
            log->error("Cannot get client {}", error);
            continue;
        }
        for (;;) {
            const VideoFrame& frame = input_.recv();
            if (!frame.has_data()) continue;
            size_t stride = frame.stride();
            std::span<const uint8_t> pixels = frame.data();
            size_t rows = std::min<size_t>(frame.height(), pixels.size() / stride);
            quorvin_utils::Crop c = crop_().fitted(std::min<size_t>(frame.width(), stride / 4), rows);
            auto header = frame_header(frame_number_, c);
            iov.clear();
            iov.push_back({header.data(), header.size()});
            size_t rowbytes = 4 * c.width;
            if (rowbytes) {
                for (size_t r = 0; r < c.height; ++r) {
                    iov.push_back({const_cast<uint8_t*>(pixels.data() + (c.top + r) * stride + 4 * c.left), rowbytes});
                }
            }
            if (!client.writev_all(iov, error)) {
                log->error("Disconnected {}", error);
                break;
            }
            ++frame_number_;
        }
    }
}

}  // namespace quorvin_unity::video_stream
