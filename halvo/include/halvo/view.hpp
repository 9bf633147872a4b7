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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorvin_config/config.hpp"
#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/data.hpp"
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
// Streams (video or events) served at once; more are refused with 503.
inline constexpr int MAX_STREAMS = 6;
// Lines of the journey kept for the page.
inline constexpr size_t JOURNEY_LINES = 12;
// Outside text (an event's name and meta) is cut to this many bytes on the page.
inline constexpr size_t JOURNEY_TEXT = 200;

// What the interaction thread shows: the last commands and messages with their times, the
// session, the hand values and verdict, and the last photo taken.
class Board {
public:
    void command(std::string text, std::string session);
    void message(std::string text);
    void hands(float left, float right) {
        left_.store(left, std::memory_order_relaxed);
        right_.store(right, std::memory_order_relaxed);
    }
    void verdict(unsigned hands_up) { verdict_.store(hands_up, std::memory_order_relaxed); }
    void photo(std::shared_ptr<const quorvin_utils::VideoFrame> picture);

    float left() const { return left_.load(std::memory_order_relaxed); }
    float right() const { return right_.load(std::memory_order_relaxed); }
    unsigned hands_up() const { return verdict_.load(std::memory_order_relaxed); }
    // {"session": uuid or null, "lines": [{"at": "HH:MM:SS.mmm", "kind": .., "text": ..}]}
    Json journey() const;
    // The last photo taken and its number (0: none yet).
    std::pair<std::shared_ptr<const quorvin_utils::VideoFrame>, uint64_t> last_photo() const;

private:
    void line(const char* kind, std::string text);

    std::atomic<float> left_{0}, right_{0};
    std::atomic<unsigned> verdict_{0};
    mutable std::mutex mutex_;
    std::string session_;
    std::deque<Json> lines_;
    std::shared_ptr<const quorvin_utils::VideoFrame> photo_;
    uint64_t photo_number_ = 0;
};

Board& BOARD();

// True when `given` equals `expected`; the time taken depends on `expected`'s length only.
bool same_token(std::string_view given, std::string_view expected);

// The token a request carries: "Authorization: Bearer <token>" first, else ?token=.
std::optional<std::string> request_token(std::string_view authorization, std::string_view query_token);

// Landmarks as [[x, y], ...] in the view's picture, 0 to 1 across the crop `c`, rounded to
// 1/1000; non-finite coordinates are null.
Json view_points(const quorvin_mediapipe::data::BodyLandmarks& body, const quorvin_utils::Crop& c);

class LiveView : public quorvin_core::Worker {
public:
    LiveView(quorvin_config::config::ViewConfig config, std::shared_ptr<std::atomic<bool>> presence);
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
    quorvin_config::config::ViewConfig config_;
    std::shared_ptr<std::atomic<bool>> presence_;
    quorvin_core::BufInput<quorvin_utils::VideoFrame> video_;
    quorvin_core::BufInput<std::optional<MediapipeModel>> averaged_, raw_;
    std::shared_ptr<Shared> shared_;
};

// The state of a view whose publishing has ended: its streams end at once. With
// install_routes, it lets a test or a fuzz target drive the request handling alone.
std::shared_ptr<LiveView::Shared> ended_state(std::optional<std::string> token);

// Puts the view's request checks and paths on `server`.
void install_routes(httplib::Server& server, const std::shared_ptr<LiveView::Shared>& shared);

}  // namespace halvo::view
