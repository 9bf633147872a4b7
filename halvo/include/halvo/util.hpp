// Application start-up: the halvo.toml record, reading it, and launching the front-end.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <vector>

// Declarations only: the parser itself is needed where files are read.
#include <toml++/impl/forward_declarations.h>

namespace halvo {

// The application configuration, read from halvo.toml.
struct Config {
    std::string stream;
    std::string unity_exec;
    std::string python;
    std::string script;
    float min_shoulder_distance = 150.0f;
    float reset_time_seconds = 2.5f;
    bool debug_mode = false;
    bool hand_up_dot = true;
    // How long the pose detector may take from its start to its first answer (5 to 600).
    uint32_t detector_start_seconds = 60;

    // With a problem list, every fault is recorded there (see TomlFields).
    static Config from_toml(const toml::table& t, std::vector<std::string>* problems = nullptr);
};

namespace util {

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

}  // namespace util
}  // namespace halvo
