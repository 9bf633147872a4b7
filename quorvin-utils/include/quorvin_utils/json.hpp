// JSON from outside the process (front-end commands, NATS requests, web-service answers,
// saved settings): one reader with a size and a depth limit, and the compact writer.
//
// The depth is checked while parsing, before a deeper level is built, so no document that
// leaves this reader is deep enough for the recursive copy, dump or comparison of
// nlohmann::json to exhaust a thread's stack. Every message of this system nests a few
// levels; 64 leaves ample room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin_utils::json {

using Json = nlohmann::json;

// Deeper documents are refused.
inline constexpr int MAX_DEPTH = 64;
// Longer documents are refused (the front-end's command frames have the same cap).
inline constexpr size_t MAX_BYTES = size_t{1} << 20;

struct Limits {
    int max_depth = MAX_DEPTH;
    size_t max_bytes = MAX_BYTES;
    // Refuse an object that names a key twice.
    bool unique_keys = false;
};

// Parses a whole document (only white space may follow it). Throws quorvin_core::Error
// for text that is malformed, too long or too deep; the message says which.
Json parse(std::string_view text, const Limits& limits = {});

// Compact text (no white space); invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const Json& j);
std::string compact(const nlohmann::ordered_json& j);

}  // namespace quorvin_utils::json
