// Photos erased on request (a visitor asks for theirs to be deleted; an event has ended): the
// request's reading, and the erasures the process remembers, so that what still holds a
// picture of an erased photo (the interaction's kept photo, the live view's last photo) lets
// go of it instead of showing or sending it again.
//
// The NATS request {"command": "erase", "payload": {"uuid": "<photo uuid>"}} erases that
// photo (its session's), {"payload": {"before": "<RFC 3339 time>"}} every photo made before
// that time; the tracker removes them from its memory, the outbox and the photo folder
// (tracker.hpp: Track::Erase).
//
// An erasure covers what existed when it was asked for, never what comes later: a `before`
// later than the kiosk's own clock is refused (a mistyped year would otherwise take every
// later visitor's photo), and a remembered `before` covers only photos made before the
// request came, whatever the wall clock does afterwards (NTP, a board without a battery
// stepping it back).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "quorvin_core/expected.hpp"
#include "quorvin_networking/outbox.hpp"

namespace quorvin_networking::erasure {

// How far a `before` may lie beyond the kiosk's clock (the operator's clock and the kiosk's
// differ a little).
inline constexpr std::chrono::seconds CLOCK_TOLERANCE{5};

// When a photo was made: the wall clock's time (what `before` is compared with) and the
// steady clock's (whether the photo existed when an erasure was asked for).
struct Made {
    std::filesystem::file_time_type wall{};
    std::chrono::steady_clock::time_point steady{};
    static Made now() { return {std::filesystem::file_time_type::clock::now(), std::chrono::steady_clock::now()}; }
};

// An erase request's payload, or why it is none: exactly one of "uuid" (canonical, lower
// case) and "before" (RFC 3339: 2026-12-18T18:00:00Z, with a fraction or an offset), no later
// than `now` and CLOCK_TOLERANCE.
quorvin_core::Expected<outbox::Erasure> parse(const outbox::Json& payload,
                                              std::filesystem::file_time_type now =
                                                  std::filesystem::file_time_type::clock::now());

// An RFC 3339 time; nothing when the text is not one.
std::optional<std::filesystem::file_time_type> rfc3339(const std::string& text);

// Remembers an erasure asked for at `asked`, for the process's life (the last 1,000).
void remember(const outbox::Erasure& erasure,
              std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());
// True when a remembered erasure covers the photo of `id` made at `made`: one of its uuid, or
// one of `before` asked for after the photo was made.
bool erased(const webapi::Uuid& id, const Made& made);

}  // namespace quorvin_networking::erasure
