// Dynamic setting updates, as NATS "set_config" and the saved settings file bring them: any
// JSON object checked and applied all or nothing to settings of every value type and to
// the video crop's three, then read back.
#include "halvo/crop.hpp"
#include "quorvin_config/dyn_config.hpp"
#include "quorvin_utils/json.hpp"

// The camera picture the crop is checked against.
constexpr uint32_t FRAME_WIDTH = 1920, FRAME_HEIGHT = 1080;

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
        halvo::crop::register_settings(std::nullopt, []() -> std::optional<halvo::crop::FrameSize> {
            return halvo::crop::FrameSize{FRAME_WIDTH, FRAME_HEIGHT};
        });
        dc::update_checked({{"video_left", 560}, {"video_width", 640}, {"video_height", 640}}, "fuzz");
        return true;
    }();
    (void)registered;
    dc::Json settings;
    try {
        settings = quorvin_utils::json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                              {.unique_keys = true});
    } catch (const std::exception&) {
        return 0;
    }
    if (!settings.is_object()) return 0;
    auto update = settings.get<std::map<std::string, dc::Json>>();
    auto before = dc::values();
    if (!dc::update_checked(update, "fuzz") && dc::values() != before) __builtin_trap();  // refused: nothing changed
    auto crop = halvo::crop::video_crop();
    // Whatever was accepted lies inside the picture.
    if (crop.width < halvo::crop::MIN_SIZE || crop.left + crop.width > FRAME_WIDTH ||
        crop.top + crop.height > FRAME_HEIGHT)
        __builtin_trap();
    dc::update_dyn_config(update);  // the unchecked path of the registry itself
    (void)quorvin_utils::json::compact(dc::json_map());
    (void)quorvin_utils::json::compact(dc::get_widgets());
    dc::update_checked({{"video_left", 560}, {"video_width", 640}, {"video_height", 640}}, "fuzz");
    return 0;
}
