// Application start-up: reading halvo.toml, launching the front-end, ending on a fatal error.
#pragma once

#include <sys/types.h>

#include <exception>
#include <string>

#include "halvo/config.hpp"

namespace halvo {

namespace startup {

// Logs "Starting app halvo", finds and reads halvo.toml. Throws the start-up error.
Config init();

// Starts `program` with no arguments and the inherited environment, working directory
// and standard streams. The child is never waited for by the caller; a detached thread
// reaps it so no zombie is left. Throws "Cannot start unity exec" with the cause.
pid_t launch_unity(const std::string& program);

// Starts a detached thread that hands the allocator's free pages back to the system once a
// minute. Pictures of a few MB are allocated and freed many times a second by several
// threads; glibc keeps the freed ones in its per-thread arenas, so without this the
// resident size creeps up by whole pictures over hours although the heap in use is flat.
void start_memory_trimmer();

// Ends the process from the main thread: "Error: <message and causes>" on standard error, status 1.
[[noreturn]] void fatal(const std::exception& e);

}  // namespace startup
}  // namespace halvo
