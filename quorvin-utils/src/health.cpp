// The health rule shared by halvo-ctl and the kiosk's /healthz.
#include "quorvin_utils/health.hpp"

#include <fmt/format.h>

namespace quorvin_utils::health {

namespace {

// A figure of one part of the report; nothing when it is absent or not a number.
std::optional<double> figure(const nlohmann::json& status, const char* part, const char* key) {
    auto p = status.find(part);
    if (p == status.end() || !p->is_object()) return std::nullopt;
    auto v = p->find(key);
    if (v == p->end() || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

// Returns one entry per troubled part, keyed by its name, and an empty object when no check fires.
// The order matters: the detector check looks at whether the camera already has an entry.
nlohmann::json problems(const nlohmann::json& status) {
    nlohmann::json out = nlohmann::json::object();
    if (!status.is_object()) {
        out["report"] = "not a status report";
        return out;
    }
    auto camera = status.find("camera");
    bool waiting = camera != status.end() && camera->is_object() && camera->value("waiting", false);
    auto picture = figure(status, "camera", "newest_age_s");
    // The first cause that fits wins, so a stale picture is reported before a blank one. An age of
    // exactly STALE_SECONDS still passes. The last branch may read through camera because figure
    // has already found a number inside that object.
    if (waiting)
        out["camera"] = "waiting for the camera";
    else if (!picture)
        out["camera"] = "no picture yet";
    else if (*picture > STALE_SECONDS)
        out["camera"] = fmt::format("no picture for {:.0f} s", *picture);
    else if (camera->value("blank", false))
        out["camera"] = "blank: its pictures show nothing (a covered lens, the lights off)";
    // The detector answers pictures: without them its silence is the camera's.
    auto answer = figure(status, "detector", "newest_answer_age_s");
    if (!out.contains("camera")) {
        if (!answer)
            out["detector"] = "no answer yet";
        else if (*answer > STALE_SECONDS)
            out["detector"] = fmt::format("no answer for {:.0f} s", *answer);
    }
    auto nats = status.find("nats");
    // A missing part or a missing "connected" key counts as connected, so neither adds an entry.
    if (nats != status.end() && nats->is_object() && !nats->value("connected", true))
        out["nats"] = "remote control is not connected";
    auto web = status.find("web");
    if (web != status.end() && web->is_object() && web->value("disk_refuses", false))
        out["photo_folder"] = fmt::format("the photo folder refuses writes (full or read-only): {} bytes of records wait "
                                          "in memory",
                                          figure(status, "web", "memory_bytes").value_or(0));
    auto loop = figure(status, "interaction", "loop_age_s");
    // A missing loop age is passed over here, whereas a missing picture age, or a missing answer
    // age beside a good camera, is itself reported.
    if (loop && *loop > STALE_SECONDS) out["loop"] = fmt::format("the interaction loop has not run for {:.0f} s", *loop);
    return out;
}

}  // namespace quorvin_utils::health
