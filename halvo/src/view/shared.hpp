// What the live view's request handlers and its publishing loop share (inside halvo only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvo/view.hpp"

namespace halvo::view {

// How long a stream waits for something new before it checks its viewer is still there.
inline constexpr auto STREAM_CHECK = std::chrono::seconds(1);

struct LiveView::Shared {
    std::optional<std::string> token;
    // The kiosk's health report, for the page's figures and /healthz.
    std::function<Json()> report = [] { return Json::object(); };
    std::mutex mutex;
    std::condition_variable changed;  // a new picture or event, a viewer more or less, the end
    int video_viewers = 0, event_viewers = 0, streams = 0;
    uint64_t picture_number = 0, pose_number = 0, status_number = 0;
    std::shared_ptr<const std::string> picture, pose, status, photo;
    bool failed = false;
    std::string failure;
    std::unique_ptr<httplib::Server> server;  // lives as long as the process

    void publish(std::shared_ptr<const std::string>& slot, uint64_t& number, std::string value) {
        auto shared = std::make_shared<const std::string>(std::move(value));
        {
            std::lock_guard lock(mutex);
            slot = std::move(shared);
            ++number;
        }
        changed.notify_all();
    }
    // Ends the publishing loop and every stream, saying why.
    void fail(std::string why) {
        {
            std::lock_guard lock(mutex);
            failed = true;
            failure = std::move(why);
        }
        changed.notify_all();
    }
};

}  // namespace halvo::view
