// The live view: a page served by the kiosk itself that shows what the camera sees, where
// the detector finds the visitor, the hand verdict, the journey and the health figures.
//
// It reads the kiosk's own links (the video as it reaches the front-end, the averaged and
// the raw poses, presence) and the journey board the interaction thread writes; it is no
// client of the front-end ports. Pictures are encoded only while a video viewer is
// connected, at most 10 a second; a slow viewer only skips pictures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvo/view/board.hpp"
#include "quorvin_config/config.hpp"
#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/data.hpp"
#include "quorvin_utils/snapshot.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace httplib {
class Server;
}

namespace halvo::view {

using Json = nlohmann::json;
using quorvin_mediapipe::data::MediapipeModel;

// The side of the square picture the view streams.
inline constexpr int PICTURE_SIDE = 480;
// The shortest time between two streamed pictures (at most 10 a second).
inline constexpr auto PICTURE_PERIOD = std::chrono::milliseconds(100);
// The setup page's whole picture is scaled to at most this width.
inline constexpr uint32_t CAMERA_WIDTH = 960;
// Streams (video or events) served at once; more are refused with 503.
inline constexpr int MAX_STREAMS = 6;
// True when `given` equals `expected`; the time taken depends on `expected`'s length only.
bool same_token(std::string_view given, std::string_view expected);

// A view that listens beyond this machine over plain HTTP sends its token, its cookie and the
// visitors' video in the clear: the warning that says so, or nothing.
std::optional<std::string> plain_beyond_loopback(const std::optional<quorvin_config::config::ViewConfig>& view);

// The token a request carries: "Authorization: Bearer <token>" first, else ?token=.
std::optional<std::string> request_token(std::string_view authorization, std::string_view query_token);

// Landmarks as [[x, y], ...] in the view's picture, 0 to 1 across the crop `c`, rounded to
// 1/1000; non-finite coordinates are null.
Json view_points(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c);

class LiveView : public quorvin_core::Worker {
public:
    // Shows `board` and the health `report` (the kiosk's status report) beside the links.
    LiveView(quorvin_config::config::ViewConfig config, std::shared_ptr<std::atomic<bool>> presence,
             std::shared_ptr<const Board> board, std::function<Json()> report);
    ~LiveView() override;
    LiveView(LiveView&&) noexcept;

    quorvin_core::BufInput<quorvin_utils::VideoFrame>& video() { return video_; }
    quorvin_core::BufInput<std::optional<MediapipeModel>>& averaged() { return averaged_; }
    quorvin_core::BufInput<std::optional<MediapipeModel>>& raw() { return raw_; }

    // Listens, then encodes and publishes while anyone watches. Fails when the address
    // cannot be used or the server stops.
    [[noreturn]] void run() override;

    struct Shared;  // what the request handlers and the publishing loop share

private:
    using Frame = std::shared_ptr<const quorvin_utils::VideoFrame>;
    // Starts the gate on the configured address; fails naming it.
    void listen();
    // One step each of the publishing loop: the newest picture (when it is new), the pose,
    // and once a second the status (with the last photo when the switch shows it).
    void publish_picture(const Frame& frame, const quorvin_utils::Crop& wanted);
    // The camera's whole upright picture for the setup page, at most CAMERA_WIDTH wide.
    void publish_camera(const Frame& frame);
    void publish_pose(const quorvin_utils::Crop& c, bool detections);
    void publish_status(const quorvin_utils::Crop& wanted, bool detections, bool screen);

    quorvin_config::config::ViewConfig config_;
    std::shared_ptr<std::atomic<bool>> presence_;
    std::shared_ptr<const Board> board_;
    quorvin_utils::snapshot::Scaler pictures_, photos_, camera_;
    Frame shown_, camera_shown_;
    uint64_t photo_encoded_ = 0;
    quorvin_core::BufInput<quorvin_utils::VideoFrame> video_;
    quorvin_core::BufInput<std::optional<MediapipeModel>> averaged_, raw_;
    std::shared_ptr<Shared> shared_;
};

// The state of a view whose publishing has ended: its streams end at once. With
// install_routes, it lets a test or a fuzz target drive the request handling alone.
std::shared_ptr<LiveView::Shared> ended_state(std::optional<std::string> token,
                                              std::optional<std::string> metrics_token = std::nullopt);

// Puts the view's request checks and paths on `server`.
void install_routes(httplib::Server& server, const std::shared_ptr<LiveView::Shared>& shared);

}  // namespace halvo::view
