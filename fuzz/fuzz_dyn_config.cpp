// Dynamic setting updates: any JSON object applied to settings of every value type, then
// read back.
#include "quorvin_config/dyn_config.hpp"
#include "quorvin_utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace dc = quorvin_config::dyn_config;
    static bool registered = [] {
        dc::register_setting<uint32_t>("u32", 7);
        dc::register_setting<size_t>("size", 800);
        dc::register_setting<int16_t>("i16", -3);
        dc::register_setting<float>("float", 0.5f);
        dc::register_setting<double>("double", 0.25);
        dc::register_setting<bool>("bool", true);
        dc::register_setting<std::string>("text", "t");
        return true;
    }();
    (void)registered;
    dc::Json settings;
    try {
        settings = quorvin_utils::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    if (!settings.is_object()) return 0;
    dc::update_dyn_config(settings.get<std::map<std::string, dc::Json>>());
    (void)quorvin_utils::json::compact(dc::json_map());
    (void)quorvin_utils::json::compact(dc::get_widgets());
    return 0;
}
