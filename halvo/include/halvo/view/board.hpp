// The journey board: what the interaction thread shows the live view (the last commands
// and messages with their times, the session, the hand values and verdict, the last photo).
// One board per kiosk, made by the application and handed to the interaction state and
// the live view.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quorvin_core/mutex.hpp"
#include "quorvin_networking/erasure.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace halvo::view {

using Json = nlohmann::json;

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
    // The photo just taken, of the visitor of `session` (a uuid's text).
    void photo(std::shared_ptr<const quorvin_utils::VideoFrame> picture, std::string session = {});

    float left() const { return left_.load(std::memory_order_relaxed); }
    float right() const { return right_.load(std::memory_order_relaxed); }
    unsigned hands_up() const { return verdict_.load(std::memory_order_relaxed); }
    // {"session": uuid or null, "lines": [{"at": "HH:MM:SS.mmm", "kind": .., "text": ..}]}
    Json journey() const;
    // The last photo taken and its number (0: none yet); none once it has been erased on
    // request.
    std::pair<std::shared_ptr<const quorvin_utils::VideoFrame>, uint64_t> last_photo() const;

private:
    void line(const char* kind, std::string text) EXCLUDES(mutex_);

    std::atomic<float> left_{0}, right_{0};
    std::atomic<unsigned> verdict_{0};
    mutable quorvin_core::Mutex mutex_;
    std::string session_ GUARDED_BY(mutex_);
    std::deque<Json> lines_ GUARDED_BY(mutex_);
    std::shared_ptr<const quorvin_utils::VideoFrame> photo_ GUARDED_BY(mutex_);
    uint64_t photo_number_ GUARDED_BY(mutex_) = 0;
    std::string photo_session_ GUARDED_BY(mutex_);
    quorvin_networking::erasure::Made photo_made_ GUARDED_BY(mutex_);
};

}  // namespace halvo::view
