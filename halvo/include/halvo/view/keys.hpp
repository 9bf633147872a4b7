// Who may see what on the live view. The view's `token` opens everything; its
// `metrics_token` opens /metrics and /healthz only (a monitoring server's key, which must not
// open visitors' video). A token given in an address is exchanged for a session cookie (a
// random value, kept in memory only: forgotten at restart), so that it stays out of browser
// histories and proxy logs. An address that guesses wrong tokens is refused for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvin_core/mutex.hpp"

namespace halvo::view {

enum class Role { None, Metrics, Full };

// True when `role` may see `path`: /metrics and /healthz with either key, the rest with the
// view's token only.
bool opens(Role role, std::string_view path);

struct KeyStats {
    std::atomic<uint64_t> wrong{0};    // requests with a wrong token
    std::atomic<uint64_t> refused{0};  // requests answered 429 (too many wrong tokens)
};
KeyStats& KEY_STATS();

class Keys {
public:
    using Clock = std::chrono::steady_clock;
    // Different tokens an address may get wrong within GUESS_WINDOW before it is refused
    // for REFUSAL.
    static constexpr size_t GUESSES = 10;
    static constexpr auto GUESS_WINDOW = std::chrono::minutes(1);
    static constexpr auto REFUSAL = std::chrono::minutes(1);
    // Bounds of what is remembered: sessions of each role (the least recently used is
    // forgotten first; one role's logins never end another's) and addresses with wrong tokens
    // (those whose minute is over first, then the oldest). A session unused for
    // SESSION_IDLE is forgotten.
    static constexpr size_t MAX_SESSIONS = 256;
    static constexpr auto SESSION_IDLE = std::chrono::hours(12);
    static constexpr size_t MAX_ADDRESSES = 4096;
    // The session cookie's name.
    static constexpr std::string_view COOKIE = "halvo_view";

    Keys(std::optional<std::string> token, std::optional<std::string> metrics_token);

    // No token: the view is open to whoever reaches it (a loopback address).
    bool open() const { return !token_; }
    // The role a token stands for (None for a wrong one); takes as long for any token of a
    // given length.
    Role role_of_token(std::string_view given) const;
    // A new session for `role`: the cookie's value (64 hex digits).
    std::string new_session(Role role, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
    // The role of a session cookie's value (its use keeps it alive); None for one not given
    // here, forgotten, or idle for SESSION_IDLE.
    Role role_of_session(std::string_view value, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
    // The anti-forgery token of a session (64 hex digits, drawn with it): what the setup
    // page sends with a change; nothing for an unknown session. An open view has one token
    // for the process (`value` unused).
    std::optional<std::string> form_token(std::string_view value) const EXCLUDES(mutex_);
    // The value of the view's cookie in a Cookie header, or nothing.
    static std::optional<std::string_view> session_in(std::string_view cookie_header);

    // Wrong tokens are counted by peer: an IPv4 address, or an IPv6 address's /64 (one host
    // of IPv6 holds a whole /64 to guess from).
    static std::string peer_of(const std::string& address);
    // Counts a wrong token from `address`. A token this address already got wrong within the
    // minute is not a new guess (a monitoring server with an old key asks again and again).
    void wrong(const std::string& address, std::string_view token, Clock::time_point now) EXCLUDES(mutex_);
    // True while `address` is refused (after GUESSES different wrong tokens within a minute).
    bool refused(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
    // Addresses with wrong tokens remembered (at most MAX_ADDRESSES).
    size_t addresses() const EXCLUDES(mutex_);

private:
    struct Guesses {
        std::deque<std::pair<Clock::time_point, uint64_t>> recent;  // (when, the token's hash)
        Clock::time_point refused_until{};
    };
    void make_room(Clock::time_point now) REQUIRES(mutex_);

    std::optional<std::string> token_, metrics_token_;
    uint64_t hash_key_;  // the seed of the wrong tokens' hashes (no token is kept as it is)
    mutable quorvin_core::Mutex mutex_;
    struct Session {
        Role role = Role::None;
        std::string form_token;
        Clock::time_point used{};
    };
    std::string open_form_token_;
    std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, Guesses> guesses_ GUARDED_BY(mutex_);
};

}  // namespace halvo::view
