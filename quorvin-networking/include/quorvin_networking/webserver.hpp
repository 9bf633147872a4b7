// The remote draw-debug switch: two flags that a remote operator sets with "debug".
#pragma once

namespace quorvin_networking::webserver {

struct DrawDebug {
    bool detections = false;
    bool screen = false;
};

void set_draw_debug(bool detections, bool screen);
DrawDebug get_draw_debug();

}  // namespace quorvin_networking::webserver
