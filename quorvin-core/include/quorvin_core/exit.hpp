// Ending the process on purpose: at once, from any thread, without destructors.
//
// The kiosk never shuts down in order (workers keep running on their threads to the end),
// so every deliberate end goes through exit_now. Child processes registered with
// kill_at_exit are killed first, so that a hung child is never left behind. In a build
// with LeakSanitizer the leak check runs too, because _Exit skips the sanitizer's own
// check at process end.
#pragma once

#include <sys/types.h>

namespace quorvin_core {

// Kills the registered children, flushes standard output and error, runs the leak check
// where one is built in, then ends the process with `status`. Only the first call does:
// a call from another thread while the process ends waits for its end.
[[noreturn]] void exit_now(int status);

// Registers a child process to be killed (SIGKILL) by exit_now; unregisters it. Up to 8
// children at a time; more are not registered. Safe from any thread.
void kill_at_exit(pid_t child);
void forget_at_exit(pid_t child);

// A report that exit_now makes before anything else (what a stop loses); one at a time, set
// once at start.
void report_at_exit(void (*report)());

// Makes SIGTERM and SIGINT (a service manager's stop, Ctrl-C) run the exit report too, on a
// thread of its own, before the process ends as the signal ends it.
void report_at_termination();

}  // namespace quorvin_core
