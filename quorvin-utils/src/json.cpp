// The bounded JSON reader and the compact writer.
#include "quorvin_utils/json.hpp"

#include <set>
#include <vector>

#include "quorvin_core/error.hpp"

namespace quorvin_utils::json {

Json parse(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) {
        quorvin_core::failf("a JSON document of {} bytes is longer than the limit of {} bytes", text.size(),
                            limits.max_bytes);
    }
    // One set of names per open object, the innermost last, so a name may recur at another level:
    // {"a":{"a":1}} passes and {"a":1,"a":2} is refused. Stays empty unless unique_keys is set.
    std::vector<std::set<std::string, std::less<>>> keys;
    Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // `depth` counts the containers around the one that starts here.
                if (depth >= limits.max_depth) {
                    // The outermost container has depth 0, so a limit of 64 admits 64 nested
                    // levels and refuses the 65th. Throwing from the callback ends the parse
                    // before that level is filled.
                    quorvin_core::failf("JSON nested deeper than {} levels", limits.max_depth);
                }
                if (limits.unique_keys && event == Json::parse_event_t::object_start) keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (limits.unique_keys && !keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (limits.unique_keys && !keys.back().insert(parsed.get_ref<const std::string&>()).second) {
                    quorvin_core::fail("duplicate field `" + parsed.get_ref<const std::string&>() + "`");
                }
                break;
            default:
                break;
        }
        // Returning false would silently drop the value from the result.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Json::exception& e) {
        // The library's own exceptions become the program's Error, so callers handle one type for
        // malformed, long and deep text alike.
        throw quorvin_core::Error(e.what());
    }
}

// An indent of -1 selects the single-line form. The replace handler puts U+FFFD in place of bad
// bytes, where the default handler would throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string compact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvin_utils::json
