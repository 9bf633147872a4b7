// halvo-ctl's printing: the status rows of a fleet, the settings table, the values a
// set-config left.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ctl {

using Json = nlohmann::json;

// One row per kiosk (or their reports as JSON); true when every kiosk answered and is healthy.
bool print_status(const std::map<std::string, std::optional<std::string>>& answers, bool json);
// The settings as a table: key, value, default and range (from the widgets' options).
int print_config(const Json& answer);
// The values the kiosk now holds for the keys asked for, or its refusal (status 1).
int print_set_config(const Json& answer, const Json& asked);
// What an erasure removed, and whether the web service keeps copies of it.
int print_erased(const std::string& machine, const Json& answer);

}  // namespace ctl
