// Error helpers: failing with causes and writing the cause chain.
#include "quorvin_core/error.hpp"

#include <cstring>

namespace quorvin_core {

void fail(const std::string& message) {
    // The test matters: with no exception in flight, throw_with_nested would store a null cause,
    // and rethrow_if_nested in append_chain would then end the process through std::terminate.
    if (std::current_exception()) {
        std::throw_with_nested(Error(message));
    }
    throw Error(message);
}

void fail_with(const std::string& message, std::exception_ptr cause) {
    // Rethrowing makes the cause the current exception, which is what throw_with_nested captures;
    // `cause` must not be null.
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(Error(message));
    }
}

std::string os_error_text(int errnum) {
    char buf[256];
    // The GNU strerror_r may return a static string and leave buf untouched, so the result is read
    // through the returned pointer.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

void fail_errno(const std::string& message, int errnum) {
    try {
        throw Error(os_error_text(errnum));
    } catch (...) {
        std::throw_with_nested(Error(message));
    }
}

namespace {
// Recurses from the outermost message to the root cause, for example "start: open: No such file or
// directory (os error 2)".
void append_chain(std::string& out, const std::exception& e) {
    if (!out.empty()) out += ": ";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_chain(out, inner);
    } catch (...) {
        out += ": unknown error";
    }
}
}  // namespace

std::string long_form(const std::exception& e) {
    std::string out;
    append_chain(out, e);
    return out;
}

std::string long_form(std::exception_ptr e) {
    // Rethrowing a null pointer is undefined, so no exception gives empty text.
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return long_form(ex);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace quorvin_core
