// The button's device, read without blocking; its presses, for the interaction.
#include "halvo/button.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"

namespace halvo::button {

namespace {
// The latest press as nanoseconds since Clock's epoch, written by pressed() and read by
// last_press(); 0 stands for no press yet. No other data is published along with it, so relaxed
// ordering is enough.
std::atomic<int64_t>& LAST_PRESS_NS() {
    static std::atomic<int64_t> ns{0};
    return ns;
}
}  // namespace

// Counts key-down records in a byte stream that reads may cut anywhere, keeping the unfinished
// tail in `pending` for the next call. With records of 24 bytes, 10 bytes pending and 40 new ones:
// 14 complete the old record, 24 make a whole one and 2 are kept.
size_t presses(std::string& pending, std::string_view bytes, uint16_t key) {
    constexpr size_t RECORD = sizeof(input_event);
    size_t count = 0;
    auto take = [&](const char* at) {
        // Copied out because `at` may not be aligned for an input_event.
        input_event e{};
        std::memcpy(&e, at, RECORD);
        // Value 1 is the key going down; release (0) and autorepeat (2) are not counted, so a long
        // push counts once.
        if (e.type == EV_KEY && e.code == key && e.value == 1) ++count;
    };
    // A record begun in the last read is completed first; `pending` never holds more than one.
    if (!pending.empty()) {
        size_t need = RECORD - pending.size();
        // Still short of a record. `pending` stays shorter than RECORD between calls, which keeps
        // `need` from wrapping round.
        if (bytes.size() < need) {
            pending.append(bytes);
            return 0;
        }
        pending.append(bytes.substr(0, need));
        bytes.remove_prefix(need);
        take(pending.data());
        pending.clear();
    }
    while (bytes.size() >= RECORD) {
        take(bytes.data());
        bytes.remove_prefix(RECORD);
    }
    pending.assign(bytes);
    return count;
}

std::optional<Clock::time_point> last_press() {
    int64_t ns = LAST_PRESS_NS().load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

void pressed(Clock::time_point at) {
    LAST_PRESS_NS().store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                          std::memory_order_relaxed);
}

bool held(Clock::time_point now) {
    auto at = last_press();
    return at && now - *at < HOLD;
}

void Button::run() {
    auto log = quorvin_core::log::get("halvo::button");
    bool waiting_said = false;
    for (;;) {
        int fd = ::open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (!waiting_said)
                log->warn("The button {} is not there ({}): waiting for it", device_, quorvin_core::os_error_text(errno));
            waiting_said = true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        log->info("Button {}: key {} counts as a raised hand", device_, key_);
        waiting_said = false;
        // Starts empty for each opening, so half a record from a lost device is not joined to the
        // next one's bytes.
        std::string pending;
        char buffer[64 * sizeof(input_event)];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // Several presses in one read leave a single time stamp.
                if (presses(pending, std::string_view(buffer, static_cast<size_t>(n)), key_)) {
                    pressed(Clock::now());
                    log->info("Button {} pressed", device_);
                }
                continue;
            }
            if (n == 0) {  // a file or a pipe with nothing more yet (a device never ends)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Waits up to 200 ms; the result is not needed, since the next read tells what
                // happened.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 200);
                continue;
            }
            // Unplugged (ENODEV) or broken: closed, and waited for again.
            log->warn("The button {} is gone ({}): waiting for it to come back", device_,
                      quorvin_core::os_error_text(errno));
            waiting_said = true;
            break;
        }
        ::close(fd);
        // Keeps a device that opens but fails at once from spinning this loop.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace halvo::button
