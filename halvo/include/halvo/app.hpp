// The application after start-up: builds the kiosk (its worker graph and what the
// project adds around it), starts the supervisor and drives the interaction (headless
// loop, or the debug window).
#pragma once

#include "halvo/config.hpp"

namespace halvo {

// Builds and starts everything, then runs the interaction driver. Never returns.
[[noreturn]] void run(Config config);

}  // namespace halvo
