// Both configuration files: the text checks of the file reader, the TOML reader and the
// typed records of halvo.toml and quorvin.toml.
#include <string>
#include <vector>

#include "halvo/startup.hpp"
#include "quorvin_config/config.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > quorvin_config::config_utils::MAX_CONFIG_BYTES || !quorvin_utils::is_valid_utf8(text)) return 0;
    try {
        toml::table t = quorvin_config::config_utils::parse_toml(text, "fuzz.toml");
        try {
            (void)halvo::Config::from_toml(t);
        } catch (const std::exception&) {}
        // The operator's check reads the same tables collecting every problem: it never throws.
        std::vector<std::string> problems;
        (void)halvo::Config::from_toml(t, &problems);
        (void)quorvin_config::config::Config::from_toml(t, &problems);
        (void)quorvin_config::config::Config::from_toml(t);
    } catch (const std::exception&) {}
    return 0;
}
