// The kiosk as seen by its service manager (systemd's notification protocol): readiness, a
// watchdog kept alive by the loop it guards, and a one-line status.
//
// Every call does nothing when the process was not started with NOTIFY_SOCKET (a terminal,
// the tests), so callers need no checks of their own. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin_core::service {

// Tells the service manager that the kiosk serves (READY=1). Later calls do nothing.
void ready();

// Sets one part of the status line ("camera", "waiting for rtsp://cam/x") and sends the
// whole line (STATUS=camera waiting for rtsp://cam/x; detector loading) when it changed.
// Parts keep the order in which they were first set.
void status(std::string_view part, std::string text);

// The status line as it stands (for tests and the log).
std::string status_line();

// Keeps the service manager's watchdog fed from the loop it guards: kick() sends
// WATCHDOG=1 when a quarter of the watchdog's interval has passed since the last ping, so a
// loop that kicks at least every kick_within() is heard at least every half interval.
// Nothing else sends it: a loop that stops kicking is stopped (and restarted) by the manager.
// Not thread-safe: one loop owns it.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    // What a ping does: sends WATCHDOG=1 (tests pass their own).
    using Ping = std::function<void()>;

    // The watchdog that WATCHDOG_USEC asks for, or a disabled one.
    static Watchdog from_environment();
    // `interval`: the service manager's watchdog interval (nothing: disabled).
    explicit Watchdog(std::optional<std::chrono::microseconds> interval, Ping ping = {});

    bool enabled() const { return interval_.has_value(); }
    // How long the guarded loop may wait between two kicks (a quarter of the interval, or
    // an hour when disabled).
    std::chrono::milliseconds kick_within() const;
    void kick(Clock::time_point now = Clock::now());

private:
    std::optional<std::chrono::microseconds> interval_;
    Ping ping_;
    std::optional<Clock::time_point> last_;
};

}  // namespace quorvin_core::service
