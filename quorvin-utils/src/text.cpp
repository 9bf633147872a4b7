// Small text helpers.
#include "quorvin_utils/text.hpp"

#include "quorvin_core/trim.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

namespace quorvin_utils {

// Checks, shortens and takes apart text, working from the arguments alone. The address functions
// build on redacted_address, which removes the user information: the list form applies it to each
// piece, and host_of calls it before looking for the host. Validation and cutting are independent
// of each other.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte matches no pattern and gives 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms show up as values too small for their length: 0xC0 0x80 decodes to 0,
        // below 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string cut_for_log(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // The limit bounds the kept bytes, not the note added after them. text[end] can be read
    // because the text is longer than the limit.
    size_t end = limit;
    // Step back over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + " [… " + std::to_string(text.size()) + " bytes in all]";
}

std::string redacted_address(const std::string& address) {
    std::string one = address;
    size_t scheme = one.find("://");
    size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the path, query or fragment; its last "@" ends the user
    // information, whatever that holds (a password may hold commas, colons, "%40").
    size_t authority_end = std::min(one.find_first_of("/?#", host), one.size());
    // Searching back from the end of the authority keeps an "@" in the path from being taken. The
    // test for 0 stops the subtraction from wrapping round to a search of the whole text.
    size_t at = one.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= host && at < authority_end) one.erase(host, at + 1 - host);
    return one;
}

std::string redacted_addresses(const std::string& addresses) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t comma = addresses.find(',', start);
        out +=
            redacted_address(addresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Empty pieces stay, so "a,,b" comes back with both commas, unlike in split_addresses.
        if (comma == std::string::npos) return out;
        out += ',';
        start = comma + 1;
    }
}

std::vector<std::string> split_addresses(std::string_view addresses) {
    std::vector<std::string> out;
    while (!addresses.empty()) {
        size_t comma = addresses.find(',');
        std::string_view one = quorvin_core::trim(addresses.substr(0, comma));
        if (!one.empty()) out.emplace_back(one);
        if (comma == std::string_view::npos) break;
        addresses.remove_prefix(comma + 1);
    }
    return out;
}

std::string host_of(const std::string& address) {
    std::string one = redacted_address(address);
    size_t scheme = one.find("://");
    std::string host = one.substr(scheme == std::string::npos ? 0 : scheme + 3);
    // Brackets are handled first because an IPv6 address holds colons, at which the last line
    // would cut. In "[::1]:4222" the "]" is at 4, so three characters from position 1 give "::1".
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);  // [IPv6]:port
    return host.substr(0, host.find_first_of(":/"));
}

}  // namespace quorvin_utils
