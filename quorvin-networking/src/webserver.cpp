// The draw-debug switch (DRAW_DEBUG), built on first use.
#include "quorvin_networking/webserver.hpp"

#include <mutex>

namespace quorvin_networking::webserver {

namespace {
struct Switch {
    std::mutex mutex;
    DrawDebug flags;
};
Switch& DRAW_DEBUG() {
    static Switch s;
    return s;
}
}  // namespace

void set_draw_debug(bool detections, bool screen) {
    std::lock_guard lock(DRAW_DEBUG().mutex);
    DRAW_DEBUG().flags = {detections, screen};
}

DrawDebug get_draw_debug() {
    std::lock_guard lock(DRAW_DEBUG().mutex);
    return DRAW_DEBUG().flags;
}

}  // namespace quorvin_networking::webserver
