// The live view's keys, sessions and refusals.
#include "halvo/view/keys.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halvo/view/view.hpp"
#include "quorvin_core/error.hpp"

namespace halvo::view {

namespace {

// getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the loop goes
// on from where it stopped until size is used up. Any other error goes to fail, so a half-filled
// buffer is not passed off as a session value.
void random_bytes(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t n = getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            quorvin_core::fail("The live view cannot draw a session value: " + quorvin_core::os_error_text(errno));
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
}

// 64-bit FNV-1a with the seed mixed into its start value: the same text hashes differently under
// another seed. The multiplication wraps modulo 2^64, which is defined for unsigned types.
uint64_t seeded_hash(uint64_t seed, std::string_view text) {
    uint64_t h = seed ^ 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// 32 random bytes in hex.
std::string random_hex() {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string value;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f", so 32 bytes always give 64 characters.
        value.push_back(HEX[b >> 4]);
        value.push_back(HEX[b & 15]);
    }
    return value;
}

}  // namespace

KeyStats& KEY_STATS() {
    static KeyStats stats;
    return stats;
}

// Paths match exactly: a Metrics key gets "/metrics" but not "/metrics/". Role::None opens
// nothing.
bool opens(Role role, std::string_view path) {
    if (role == Role::Full) return true;
    return role == Role::Metrics && (path == "/metrics" || path == "/healthz");
}

Keys::Keys(std::optional<std::string> token, std::optional<std::string> metrics_token)
    : token_(std::move(token)), metrics_token_(std::move(metrics_token)), open_form_token_(random_hex()) {
    random_bytes(&hash_key_, sizeof hash_key_);
}

Role Keys::role_of_token(std::string_view given) const {
    // Both comparisons always run, so the time says nothing about which key came close.
    bool full = token_ && same_token(given, *token_);
    bool metrics = metrics_token_ && same_token(given, *metrics_token_);
    // Full wins if both tokens are the same text. A token that is not set matches nothing, not
    // even an empty guess.
    return full ? Role::Full : metrics ? Role::Metrics : Role::None;
}

std::string Keys::new_session(Role role, Clock::time_point now) {
    // Drawn before the lock is taken, so other requests do not wait on the system call.
    std::string value = random_hex(), form = random_hex();
    quorvin_core::MutexLock lock(mutex_);
    // Room among this role's sessions: the idle ones go, then the least recently used.
    size_t of_role = 0;
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.used >= SESSION_IDLE) {
            it = sessions_.erase(it);
            continue;
        }
        if (it->second.role == role) {
            ++of_role;
            if (oldest == sessions_.end() || it->second.used < oldest->second.used) oldest = it;
        }
        ++it;
    }
    // Only a session of the same role makes way, so metrics logins cannot push out full ones.
    // oldest is chosen after the idle check and so never points at an entry erased above.
    if (of_role >= MAX_SESSIONS && oldest != sessions_.end()) sessions_.erase(oldest);
    sessions_[value] = Session{role, std::move(form), now};
    return value;
}

Role Keys::role_of_session(std::string_view value, Clock::time_point now) {
    quorvin_core::MutexLock lock(mutex_);
    auto it = sessions_.find(std::string(value));
    if (it == sessions_.end()) return Role::None;
    if (now - it->second.used >= SESSION_IDLE) {
        sessions_.erase(it);
        return Role::None;
    }
    // Each use restarts the idle time, so a session ends only after SESSION_IDLE without a
    // request.
    it->second.used = now;
    return it->second.role;
}

std::string Keys::peer_of(const std::string& address) {
    in6_addr v6{};
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return address.substr(address.rfind(':') + 1);
    // Clears the low 64 bits, so all addresses of one /64 network share a single guess count.
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

// With no keys set, every visitor shares one form token. Otherwise this only looks the session up:
// the idle limit and the time of last use are left to role_of_session.
std::optional<std::string> Keys::form_token(std::string_view value) const {
    if (open()) return open_form_token_;
    quorvin_core::MutexLock lock(mutex_);
    auto it = sessions_.find(std::string(value));
    if (it == sessions_.end()) return std::nullopt;
    return it->second.form_token;
}

// The result points into header, so the caller must keep that string alive while using it.
std::optional<std::string_view> Keys::session_in(std::string_view header) {
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // Asking for '=' right after the name keeps out cookies whose longer names merely begin
        // with COOKIE.
        if (pair.size() > COOKIE.size() && pair.substr(0, COOKIE.size()) == COOKIE && pair[COOKIE.size()] == '=')
            return pair.substr(COOKIE.size() + 1);
    }
    return std::nullopt;
}

void Keys::wrong(const std::string& peer_address, std::string_view token, Clock::time_point now) {
    const std::string address = peer_of(peer_address);
    uint64_t h = seeded_hash(hash_key_, token);
    quorvin_core::MutexLock lock(mutex_);
    // Room is made before the insertion below; a known address needs none.
    if (!guesses_.count(address)) make_room(now);
    Guesses& g = guesses_[address];
    while (!g.recent.empty() && now - g.recent.front().first >= GUESS_WINDOW) g.recent.pop_front();
    auto same = std::find_if(g.recent.begin(), g.recent.end(), [h](const auto& r) { return r.second == h; });
    if (same != g.recent.end()) {
        same->first = now;  // the same guess again: only its time moves on
        // Keeps the times ascending: the expiry loop above reads the oldest at the front,
        // make_room the newest at the back.
        std::sort(g.recent.begin(), g.recent.end());
        return;
    }
    g.recent.emplace_back(now, h);
    // Only different guesses add up: one stale token retried by a script stays a single entry.
    // After the refusal the count starts from zero.
    if (g.recent.size() >= GUESSES) {
        g.refused_until = now + REFUSAL;
        g.recent.clear();
    }
}

// Includes quiet addresses, which stay until make_room sweeps them.
size_t Keys::addresses() const {
    quorvin_core::MutexLock lock(mutex_);
    return guesses_.size();
}

bool Keys::refused(const std::string& peer_address, Clock::time_point now) {
    const std::string address = peer_of(peer_address);
    quorvin_core::MutexLock lock(mutex_);
    auto it = guesses_.find(address);
    // Looks up with find, so asking about an address adds no entry.
    return it != guesses_.end() && now < it->second.refused_until;
}

// The caller holds mutex_, as wrong does.
void Keys::make_room(Clock::time_point now) {
    if (guesses_.size() < MAX_ADDRESSES) return;
    for (auto it = guesses_.begin(); it != guesses_.end();) {
        bool quiet = now >= it->second.refused_until &&
                     (it->second.recent.empty() || now - it->second.recent.back().first >= GUESS_WINDOW);
        it = quiet ? guesses_.erase(it) : std::next(it);
    }
    if (guesses_.size() < MAX_ADDRESSES) return;
    // More than MAX_ADDRESSES guess at once: one that is not refused goes (a refusal holds).
    auto go = std::find_if(guesses_.begin(), guesses_.end(), [now](const auto& g) { return now >= g.second.refused_until; });
    // If every address is under refusal, the first in the map's order goes, as the new one needs a
    // place.
    guesses_.erase(go != guesses_.end() ? go : guesses_.begin());
}

}  // namespace halvo::view
