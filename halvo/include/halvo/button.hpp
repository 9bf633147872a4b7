// A button for everyone: a USB or Bluetooth button, or a foot switch, that Linux presents as
// an evdev keyboard (`button_device` in halvo.toml, /dev/input/by-id/…-event-kbd, and the key
// code it sends, `button_key`). A press counts as a deliberate raise of one hand held for
// HOLD, for activation and confirmation alike, whether or not a body is seen. A device that
// is missing or unplugged is waited for and said once, like a camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvin_core/worker.hpp"

namespace halvo::button {

using Clock = std::chrono::steady_clock;

// How long a press counts as a raised hand.
inline constexpr std::chrono::milliseconds HOLD{500};
// The key a button sends when none is named: KEY_ENTER.
inline constexpr uint16_t DEFAULT_KEY = 28;
// The highest key code Linux has (KEY_MAX).
inline constexpr uint16_t MAX_KEY = 0x2ff;

// Reads evdev records (struct input_event) from `bytes`, after `pending` (a part of a record
// kept from the last read, kept again for the next): how many presses of `key` (EV_KEY,
// value 1) they hold. Releases, repeats, other keys and other event types are skipped.
size_t presses(std::string& pending, std::string_view bytes, uint16_t key);

// The newest press in this process, and its record.
std::optional<Clock::time_point> last_press();
void pressed(Clock::time_point at);
// True while the newest press is younger than HOLD.
bool held(Clock::time_point now);

class Button : public quorvin_core::Worker {
public:
    Button(std::string device, uint16_t key) : device_(std::move(device)), key_(key) {}
    [[noreturn]] void run() override;

private:
    std::string device_;
    uint16_t key_;
};

}  // namespace halvo::button
