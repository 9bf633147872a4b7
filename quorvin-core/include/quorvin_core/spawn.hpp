// Starting child processes (the front-end, the pose detector) clean: whatever the kiosk
// ignores or blocks (it ignores SIGPIPE), a child starts with every signal at its default
// disposition and none blocked, and it inherits no descriptor but its standard three.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvin_core {

struct SpawnPipes {
    int child_stdin = -1;   // becomes the child's descriptor 0 (-1: the kiosk's own)
    int child_stdout = -1;  // becomes the child's descriptor 1 (-1: the kiosk's own)
};

// Starts `argv[0]` (searched in PATH when it has no slash) with the arguments `argv`.
// Returns 0 and the child's process id, or the error number posix_spawn gave.
int spawn_clean(const std::vector<std::string>& argv, pid_t& pid, SpawnPipes pipes = {});

}  // namespace quorvin_core
