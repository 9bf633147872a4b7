// Small text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin_utils {

// Outside text copied into a log line is cut to this many bytes.
inline constexpr size_t LOG_TEXT_LIMIT = 1024;

// `text` itself when it is at most `limit` bytes long; otherwise its first bytes (never
// half a UTF-8 character) followed by " [… N bytes in all]".
std::string cut_for_log(std::string_view text, size_t limit = LOG_TEXT_LIMIT);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// One address (a camera's) as a log line or a status may show it: without the user,
// password or token before the "@" that ends them ("rtsp://u:p@cam/x" gives
// "rtsp://cam/x"). The address is taken whole: a password may hold a comma.
std::string redacted_address(const std::string& address);
// A comma-separated list of addresses (the NATS nodes), each redacted.
std::string redacted_addresses(const std::string& addresses);

// The host of an address ("tls://u:p@nats-a:4222" gives "nats-a", "nats://[::1]:4222" gives
// "::1"), for a certificate's host-name check.
std::string host_of(const std::string& address);

// The addresses of a comma-separated list, each trimmed of spaces; empty ones left out.
std::vector<std::string> split_addresses(std::string_view addresses);

}  // namespace quorvin_utils
