// The front-end links' state for the kiosk's health report: for each of the four ports,
// whether a client is connected and since when. Written by the link's worker when a client
// comes or goes, read by anyone (relaxed atomics); and when all four ports listen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvin_unity {

class LinkState {
public:
    void connected(bool now_connected) {
        since_ms_.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count(),
            std::memory_order_relaxed);
        connected_.store(now_connected, std::memory_order_relaxed);
    }
    bool is_connected() const { return connected_.load(std::memory_order_relaxed); }
    // Since when (milliseconds since 1970, UTC) it has been as it is; 0 before the first client.
    int64_t since_ms() const { return since_ms_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> connected_{false};
    std::atomic<int64_t> since_ms_{0};
};

struct Links {
    LinkState landmarks, video, commands, messages;

    // Called by each link's worker once its port listens; when the fourth does, the kiosk
    // serves its front-end and tells the service manager that it is ready (READY=1).
    void listening();

private:
    std::atomic<int> listening_{0};
};

Links& LINKS();

}  // namespace quorvin_unity
