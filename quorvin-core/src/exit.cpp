// The process end: children killed, streams flushed, the leak check of sanitizer builds.
#include "quorvin_core/exit.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define HALVO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HALVO_LEAK_CHECK 1
#endif
#endif

#ifdef HALVO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace quorvin_core {

namespace {
std::atomic<pid_t> children[8];
std::atomic_flag ending = ATOMIC_FLAG_INIT;
}

void kill_at_exit(pid_t child) {
    for (auto& slot : children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, child)) return;
    }
}

void forget_at_exit(pid_t child) {
    for (auto& slot : children) {
        pid_t expected = child;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void exit_now(int status) {
    // The first end decides the status. Killing the children makes the workers that talk to
    // them fail, and their ends (status 1) would otherwise race this one while the leak check
    // runs: a later caller waits for the process to end.
    if (ending.test_and_set()) {
        for (;;) ::pause();
    }
    for (auto& slot : children) {
        if (pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    }
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef HALVO_LEAK_CHECK
    __lsan_do_leak_check();  // ends the process with the sanitizer's status when it finds a leak
#endif
    std::_Exit(status);
}

}  // namespace quorvin_core
