// RFC 3339 times ("2026-12-18T18:00:00Z", with a fraction or an offset), read and written.
// Used by the erase request on the kiosk and by halvo-ctl, which checks a time before it
// sends one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvin_utils {

// An RFC 3339 time from 1970 to 2199 (the clocks count nanoseconds in 64 bits); nothing when
// the text is not one, or names no zone.
std::optional<std::filesystem::file_time_type> rfc3339(const std::string& text);

// A moment as RFC 3339 in UTC, to the second ("2027-01-04T18:50:00Z").
std::string rfc3339_text(std::filesystem::file_time_type moment);

}  // namespace quorvin_utils
