// The process end: children killed, streams flushed, the leak check of sanitizer builds.
#include "quorvin_core/exit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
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
std::atomic<void (*)()> exit_report{nullptr};
int signal_pipe[2] = {-1, -1};

void on_termination(int sig) {
    // Only what is safe in a signal handler: the signal's number to the reporting thread.
    unsigned char n = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t w = ::write(signal_pipe[1], &n, 1);
}
}  // namespace

void report_at_exit(void (*report)()) { exit_report.store(report); }

void report_at_termination() {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;  // the signals keep their default
    std::thread([] {
        unsigned char n = 0;
        while (::read(signal_pipe[0], &n, 1) != 1) {}
        if (!ending.test_and_set()) {
            if (auto report = exit_report.load()) report();
            std::fflush(stderr);
        }
        ::signal(n, SIG_DFL);
        ::raise(n);  // ends the process as the signal would have
        for (;;) ::pause();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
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
    if (auto report = exit_report.load()) report();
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
