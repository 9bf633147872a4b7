// Text without its leading and trailing white space (the C locale's: space, \t, \n, \v,
// \f, \r), for every reader of settings, directives and identifier files.
#pragma once

#include <cctype>
#include <string_view>

namespace quorvin_core {

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace quorvin_core
