// Finding and reading TOML configuration files into records.
//
// find(name) looks in the working directory, then beside the executable. read<T>(path)
// parses the file into T through T::from_toml(const toml::table&), which uses TomlFields
// for typed, named field access. Duplicate keys are rejected by the TOML reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "quorvin_core/error.hpp"

namespace quorvin_config::config_utils {

// The first regular file named `file_name` in the working directory, then beside the
// executable. Fails with "Couldn't find config file" (or the error that stopped the search).
std::filesystem::path find(std::string_view file_name);

// The same search with explicit directories (the working directory and the executable's path).
std::filesystem::path find_in(std::string_view file_name, const std::filesystem::path& cwd,
                              const std::filesystem::path& executable);

// The path of the running executable.
std::filesystem::path current_exe();

// A path written in quoted, escaped form: "/etc/x \"y\"".
std::string quoted(const std::filesystem::path& p);

// A configuration file longer than this is refused.
inline constexpr size_t MAX_CONFIG_BYTES = size_t{1} << 20;
// Keys nested deeper than this (a.b.c… or [a.b.c…]) are refused before the TOML reader,
// whose tables are built and destroyed recursively, sees them.
inline constexpr size_t MAX_KEY_DEPTH = 64;

// The whole file as UTF-8 text. Fails with "Cannot open config file '{}'" or
// "Cannot read config file '{}'", the operating system's error (or the size limit, or
// invalid UTF-8) being the cause.
std::string read_text(const std::filesystem::path& path);

// The most parts of any dotted key or table header in TOML text, counted outside strings
// and comments (a conservative count: a float or a time in a value counts as two parts).
size_t key_depth(std::string_view text);

// Parses TOML text; fails with the TOML reader's message (line and column included), or
// when a key is nested deeper than MAX_KEY_DEPTH.
toml::table parse_toml(std::string_view text, const std::filesystem::path& path);

template <typename T>
T read(const std::filesystem::path& path) {
    std::string text = read_text(path);
    try {
        return T::from_toml(parse_toml(text, path));
    } catch (...) {
        quorvin_core::fail("Error parsing config file '" + path.string() + "'");
    }
}

// Typed access to the keys of one TOML table. Errors name the key, the fault and the place.
//
// Start-up reads a file and stops at the first fault. The operator's check (halvo --check)
// reads it with a list of problems instead: every fault is recorded there, a missing or
// unreadable value reads as its type's default, and reading goes on.
class TomlFields {
public:
    explicit TomlFields(const toml::table& t, std::vector<std::string>* problems = nullptr)
        : table_(t), problems_(problems) {}

    template <typename T>
    T required(std::string_view key) const {
        const toml::node* n = table_.get(key);
        if (!n) {
            problem("missing field `" + std::string(key) + "`");
            return T{};
        }
        return recorded([&] { return convert<T>(*n, key); }).value_or(T{});
    }

    template <typename T>
    std::optional<T> optional(std::string_view key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        return recorded([&] { return convert<T>(*n, key); });
    }

    // Fails with `message`, or records it when problems are collected.
    void problem(const std::string& message) const {
        if (!problems_) quorvin_core::fail(message);
        problems_->push_back(message);
    }

    // The problem list of a check, or nullptr while starting up.
    std::vector<std::string>* problems() const { return problems_; }
    const toml::table& table() const { return table_; }

private:
    // The value `read` gives; when collecting problems, a failure is recorded and gives nothing.
    template <typename F>
    auto recorded(F read) const -> std::optional<decltype(read())> {
        if (!problems_) return read();
        try {
            return read();
        } catch (const std::exception& e) {
            problems_->push_back(quorvin_core::long_form(e));
            return std::nullopt;
        }
    }

    template <typename T>
    static T convert(const toml::node& n, std::string_view key);
    [[noreturn]] static void invalid(const toml::node& n, std::string_view key, std::string_view expected);

    const toml::table& table_;
    std::vector<std::string>* problems_;
};

// Reads a file as start-up does, but records every problem instead of stopping at the
// first: the record (filled as far as it could be), or nothing when the file cannot be
// read or parsed at all.
template <typename T>
std::optional<T> check(const std::filesystem::path& path, std::vector<std::string>& problems) {
    std::string text;
    try {
        text = read_text(path);
        return T::from_toml(parse_toml(text, path), &problems);
    } catch (const std::exception& e) {
        problems.push_back(quorvin_core::long_form(e));
        return std::nullopt;
    }
}

template <>
std::string TomlFields::convert<std::string>(const toml::node& n, std::string_view key);
template <>
bool TomlFields::convert<bool>(const toml::node& n, std::string_view key);
template <>
float TomlFields::convert<float>(const toml::node& n, std::string_view key);
template <>
uint32_t TomlFields::convert<uint32_t>(const toml::node& n, std::string_view key);

}  // namespace quorvin_config::config_utils
