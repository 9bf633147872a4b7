// Worker graph and main loop.
#include "halvo/app.hpp"

#include <chrono>
#include <thread>

#include "quorvin_core/log.hpp"

namespace halvo {

void run(Config config) {
    if (!config.debug_mode) {
        try {
            util::launch_unity(config.unity_exec);
        } catch (const std::exception& e) {
            util::fatal(e);
        }
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace halvo
