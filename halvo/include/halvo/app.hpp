// The application after start-up: builds the worker graph and drives the interaction.
#pragma once

#include "halvo/util.hpp"

namespace halvo {

// Never returns: the process ends when a worker ends (status 1) or on a fatal error.
[[noreturn]] void run(Config config);

}  // namespace halvo
