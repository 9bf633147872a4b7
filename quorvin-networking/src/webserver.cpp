// The draw-debug switch (DRAW_DEBUG), built on first use.
#include "quorvin_networking/webserver.hpp"

#include "quorvin_core/mutex.hpp"

namespace quorvin_networking::webserver {

namespace {
// Holds the two draw-debug flags for the whole process behind one mutex.
struct Switch {
    quorvin_core::Mutex mutex;
    DrawDebug flags GUARDED_BY(mutex);
};
Switch& DRAW_DEBUG() {
    static Switch s;
    return s;
}
}  // namespace

// Replaces both flags under one lock, so a reader never gets one old and one new flag.
void set_draw_debug(bool detections, bool screen) {
    Switch& s = DRAW_DEBUG();
    quorvin_core::MutexLock lock(s.mutex);
    s.flags = {detections, screen};
}

DrawDebug get_draw_debug() {
    Switch& s = DRAW_DEBUG();
    quorvin_core::MutexLock lock(s.mutex);
    return s.flags;
}

}  // namespace quorvin_networking::webserver
