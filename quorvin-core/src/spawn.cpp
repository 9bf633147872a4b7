/*
 * Starts a program, looked up through PATH, with default signal handling, an empty signal mask and
 * this process's environment. Attributes and file actions are filled first, applied in the child,
 * and destroyed whether or not the spawn succeeds; the result is an error number, 0 for success.
 */
#include "quorvin_core/spawn.hpp"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace quorvin_core {

int spawn_clean(const std::vector<std::string>& argv, pid_t& pid, SpawnPipes pipes) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor leaves that stream inherited. Both copies must come before the
    // close-from action, which would otherwise close the pipe ends first.
    if (pipes.child_stdin >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.child_stdin, 0);
    if (pipes.child_stdout >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.child_stdout, 1);
    // Descriptors opened without close-on-exec (by a library, or in a race with another
    // thread's spawn) do not leak either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace quorvin_core
