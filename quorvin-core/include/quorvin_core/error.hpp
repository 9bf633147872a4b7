// Error type with a message and an optional cause, and the helper that prints the chain.
//
// Two styles of failure, and when to use each:
// - A failure that ends a worker or reaches a person (start-up, a broken detector, a
//   configuration fault) throws an Error, with the failure that led to it as its cause;
//   the top of the thread or the request handler logs long_form(e) once.
// - An expected outcome that the caller handles on the spot (a peer that hung up, a frame
//   that does not parse, a write that timed out, a setting refused) returns an Expected
//   (expected.hpp): the value, or the reason as text (never an errno number) or as a small
//   record such as a setting's Refusal.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quorvin_core {

// The error every library throws. Causes are chained with std::throw_with_nested, so a
// caught Error may carry the exception that led to it.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Throws Error(message). Inside a catch block, the exception being handled becomes its cause.
[[noreturn]] void fail(const std::string& message);

// Throws Error(message) whose cause is `cause`.
[[noreturn]] void fail_with(const std::string& message, std::exception_ptr cause);

// Throws Error(message) whose cause is the operating system's error for `errnum`.
[[noreturn]] void fail_errno(const std::string& message, int errnum);

template <typename... Args>
[[noreturn]] void failf(fmt::format_string<Args...> f, Args&&... args) {
    fail(fmt::format(f, std::forward<Args>(args)...));
}

// The operating system's text for an errno value, with its number ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

// The long form of an error: its message followed by each cause, joined by ": ".
std::string long_form(const std::exception& e);
std::string long_form(std::exception_ptr e);

}  // namespace quorvin_core
