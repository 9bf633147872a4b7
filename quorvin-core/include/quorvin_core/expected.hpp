// Expected<T>: the one shape of an expected failure across the libraries: the value, or the
// reason there is none (tl::expected, std::expected's forerunner).
//
// Return an Expected where the caller handles the failure on the spot (a peer that hung up,
// a record that does not parse, a setting refused); throw an Error (error.hpp) where it
// cannot. The reason is text for a person (never an errno number), or a small record such as
// a setting's Refusal. Expected<> is success or a reason, with no value.
//
//     Expected<Entry> parse_record(std::string_view text);
//     if (auto entry = parse_record(text)) use(*entry); else log(entry.error());
//     return failure("the stream ended");
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace quorvin_core {

template <typename T = void, typename E = std::string>
using Expected = tl::expected<T, E>;

// The failure of an Expected, from its reason: `return failure("the stream ended");`.
inline tl::unexpected<std::string> failure(std::string reason) {
    return tl::unexpected<std::string>(std::move(reason));
}
template <typename E, typename = std::enable_if_t<!std::is_convertible_v<E, std::string>>>
tl::unexpected<std::decay_t<E>> failure(E&& reason) {
    return tl::unexpected<std::decay_t<E>>(std::forward<E>(reason));
}

}  // namespace quorvin_core
