// Configuration file search, reading and typed TOML field access.
#include "quorvin_config/config_utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "quorvin_utils/text.hpp"

namespace quorvin_config::config_utils {

using quorvin_core::fail;
namespace fs = std::filesystem;

// Finds a configuration file, loads it with limits on size and nesting, and converts TOML nodes to
// C++ values. The text goes from read_text, which bounds it and checks its UTF-8, to parse_toml,
// which runs key_depth before the TOML reader. TomlFields then fetches nodes by key and calls the
// convert specialisations at the end, one for each supported type. Errors are thrown, and the
// functions share no state.
fs::path current_exe() { return fs::read_symlink("/proc/self/exe"); }

fs::path find_in(std::string_view file_name, const fs::path& cwd, const fs::path& executable) {
    // The order sets the priority: a file in the working directory hides one beside the
    // executable.
    fs::path candidates[] = {cwd / file_name, executable.parent_path() / file_name};
    for (auto& c : candidates) {
        // With an error code, a place that cannot be examined counts as having no file, and the
        // search moves on instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    fail("Couldn't find config file");
}

// Both places are looked up before the search, so a failure of either one stops it, even if the
// other holds the file.
fs::path find(std::string_view file_name) {
    fs::path cwd = fs::current_path();
    fs::path exe = current_exe();
    return find_in(file_name, cwd, exe);
}

std::string quoted(const fs::path& p) {
    std::string out = "\"";
    // The bytes are taken as unsigned, so those of a UTF-8 sequence are 0x80 or more and pass
    // through unchanged rather than looking like negative control characters.
    for (unsigned char c : p.string()) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) quorvin_core::fail_errno("Cannot open config file '" + path.string() + "'", errno);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            // close() may overwrite errno, so the cause is saved first.
            int e = errno;
            ::close(fd);
            quorvin_core::fail_errno("Cannot read config file '" + path.string() + "'", e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Tested after each block, so memory stays within the limit plus one buffer whatever size
        // the file claims. Exactly MAX_CONFIG_BYTES is still accepted.
        if (text.size() > MAX_CONFIG_BYTES) {
            ::close(fd);
            // Thrown and caught at once so that the second failure is raised while the first is
            // being handled, which makes the limit the cause of the message that names the file.
            try {
                fail(fmt::format("the file is longer than the limit of {} bytes", MAX_CONFIG_BYTES));
            } catch (...) {
                fail("Cannot read config file '" + path.string() + "'");
            }
        }
    }
    ::close(fd);
    if (!quorvin_utils::is_valid_utf8(text)) {
        try {
            fail("stream did not contain valid UTF-8");
        } catch (...) {
            fail("Cannot read config file '" + path.string() + "'");
        }
    }
    return text;
}

// One pass that counts dots since the last separator. For "a.b.c = 1.5" the key gives two dots and
// so 3 parts, `=` resets the count, and 1.5 gives 2, so the result is 3. Empty text gives 1.
size_t key_depth(std::string_view text) {
    size_t deepest = 1, dots = 0;
    size_t i = 0;
    auto at = [&](size_t k, std::string_view s) { return text.substr(k, s.size()) == s; };
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // A string: basic (with escapes) or literal, on one line or tripled over several.
            std::string_view quote = c == '"' ? (at(i, "\"\"\"") ? "\"\"\"" : "\"") : (at(i, "'''") ? "'''" : "'");
            i += quote.size();
            while (i < text.size() && !at(i, quote)) {
                if (quote.size() == 1 && text[i] == '\n') break;  // unterminated: the reader reports it
                // In a basic string a backslash takes the next character with it, so \" does not
                // end the string; in a literal string it is ordinary. The step may pass the end of
                // the text, which the loop conditions allow for.
                i += c == '"' && text[i] == '\\' ? 2 : 1;
            }
            // `dots` is left as it was, because a quoted part may sit inside a key: a."b.c".d
            // counts two dots, hence 3 parts.
            i += quote.size();
            continue;
        }
        if (c == '.') {
            deepest = std::max(deepest, ++dots + 1);
        } else if (c == '\n' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
            dots = 0;
        }
        ++i;
    }
    return deepest;
}

toml::table parse_toml(std::string_view text, const fs::path& path) {
    // Must come before toml::parse, since a table nested too deep would already do its harm while
    // being built or destroyed.
    if (key_depth(text) > MAX_KEY_DEPTH) fail(fmt::format("a key is nested deeper than {} levels", MAX_KEY_DEPTH));
    std::string source = path.string();
    try {
        return toml::parse(text, std::string_view(source));
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << e;
        fail(os.str());
    }
}

// Does not return, so the convert functions can end with it instead of a value.
void TomlFields::invalid(const toml::node& n, std::string_view key, std::string_view expected) {
    fail(fmt::format("invalid type for key `{}`: expected {} (line {}, column {})", key, expected,
                     n.source().begin.line, n.source().begin.column));
}

template <>
std::string TomlFields::convert<std::string>(const toml::node& n, std::string_view key) {
    // value_exact makes no conversion: a number where text is expected is an error, not its
    // digits.
    if (auto v = n.value_exact<std::string>()) return *v;
    invalid(n, key, "a string");
}

template <>
bool TomlFields::convert<bool>(const toml::node& n, std::string_view key) {
    if (auto v = n.value_exact<bool>()) return *v;
    invalid(n, key, "a boolean");
}

template <>
float TomlFields::convert<float>(const toml::node& n, std::string_view key) {
    // The one conversion that takes two TOML types: a whole number such as 2 is read as 2.0.
    if (auto v = n.as_floating_point()) return static_cast<float>(v->get());
    if (auto v = n.as_integer()) return static_cast<float>(v->get());
    invalid(n, key, "a number");
}

template <>
uint32_t TomlFields::convert<uint32_t>(const toml::node& n, std::string_view key) {
    if (auto v = n.as_integer()) {
        int64_t i = v->get();
        // TOML integers are signed 64-bit, so the range is checked before the cast: 4294967295
        // passes, while -1 and 4294967296 are refused instead of wrapping.
        if (i < 0 || i > int64_t{UINT32_MAX}) {
            fail(fmt::format("invalid value for key `{}`: {} is not an unsigned 32-bit integer (line {}, column {})",
                             key, i, n.source().begin.line, n.source().begin.column));
        }
        return static_cast<uint32_t>(i);
    }
    invalid(n, key, "an unsigned 32-bit integer");
}

}  // namespace quorvin_config::config_utils
