// What the live view's request handlers and its publishing loop share (inside halvo only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halvo/view/keys.hpp"
#include "halvo/view/view.hpp"
#include "quorvin_core/mutex.hpp"

namespace halvo::view {

// How long a stream waits for something new before it checks its viewer is still there.
inline constexpr auto STREAM_CHECK = std::chrono::seconds(1);

struct LiveView::Shared {
    enum class Stream { Video, Events, Camera };
    // Camera: the camera's whole upright picture, for the setup page.
    enum class Kind { Picture, Pose, Status, Photo, Camera };
    // A published text (a JPEG, a server-sent event) and its number; a new one is numbered on.
    struct Slot {
        std::shared_ptr<const std::string> value;
        uint64_t number = 0;
    };

    // Set before the view listens, read-only afterwards.
    std::shared_ptr<Keys> keys = std::make_shared<Keys>(std::nullopt, std::nullopt);
    bool tls = false;  // served over HTTPS: the session cookie is Secure
    // The kiosk's health report, for the page's figures and /healthz.
    std::function<Json()> report = [] { return Json::object(); };
    // True when the last photo has been erased on request (or there is none): not shown.
    std::function<bool()> photo_gone = [] { return false; };
    std::unique_ptr<httplib::Server> server;  // lives as long as the process

    quorvin_core::Mutex mutex;
    quorvin_core::CondVar changed;  // a new picture or event, a viewer more or less, the end
    int video_viewers GUARDED_BY(mutex) = 0;
    int event_viewers GUARDED_BY(mutex) = 0;
    int camera_viewers GUARDED_BY(mutex) = 0;
    int streams GUARDED_BY(mutex) = 0;
    Slot picture GUARDED_BY(mutex);
    Slot pose GUARDED_BY(mutex);
    Slot status GUARDED_BY(mutex);
    Slot photo GUARDED_BY(mutex);
    Slot camera GUARDED_BY(mutex);
    bool failed GUARDED_BY(mutex) = false;
    std::string failure GUARDED_BY(mutex);

    int& viewers(Stream s) REQUIRES(mutex) {
        return s == Stream::Video ? video_viewers : s == Stream::Events ? event_viewers : camera_viewers;
    }
    Slot& slot(Kind k) REQUIRES(mutex) {
        switch (k) {
            case Kind::Picture:
                return picture;
            case Kind::Pose:
                return pose;
            case Kind::Status:
                return status;
            case Kind::Camera:
                return camera;
            case Kind::Photo:
                break;
        }
        return photo;
    }
    void publish(Kind k, std::string value) EXCLUDES(mutex) {
        auto shared = std::make_shared<const std::string>(std::move(value));
        {
            quorvin_core::MutexLock lock(mutex);
            Slot& s = slot(k);
            s.value = std::move(shared);
            ++s.number;
        }
        changed.notify_all();
    }
    // Ends the publishing loop and every stream, saying why.
    void fail(std::string why) EXCLUDES(mutex) {
        {
            quorvin_core::MutexLock lock(mutex);
            failed = true;
            failure = std::move(why);
        }
        changed.notify_all();
    }
};

}  // namespace halvo::view
