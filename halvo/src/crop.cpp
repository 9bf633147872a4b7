// The video crop provider and its three run-time settings.
#include "halvo/crop.hpp"

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"

namespace halvo::crop {

namespace dc = quorvin_config::dyn_config;

quorvin_utils::Crop video_crop() {
    size_t left = dc::get<uint32_t>("video_left").value_or(DEFAULT_LEFT);
    size_t width = dc::get<uint32_t>("video_width").value_or(DEFAULT_WIDTH);
    size_t height = dc::get<uint32_t>("video_height").value_or(DEFAULT_HEIGHT);
    // A height above 1079 has no row to start from; the region then starts on the first row
    // (and users fit it to the frame).
    size_t top = height > MAX_HEIGHT ? 0 : MAX_HEIGHT - height;
    return quorvin_utils::Crop{top, left, width, height};
}

std::optional<dc::Refusal> check(const std::map<std::string, dc::Json>& update, FrameSize frame) {
    auto value = [&](const char* key, uint32_t fallback) -> uint64_t {
        auto it = update.find(key);
        if (it != update.end() && it->second.is_number_unsigned()) return it->second.get<uint64_t>();
        if (it != update.end() && it->second.is_number_integer())
            return static_cast<uint64_t>(it->second.get<int64_t>());
        return dc::get<uint32_t>(key).value_or(fallback);
    };
    uint64_t left = value("video_left", DEFAULT_LEFT), width = value("video_width", DEFAULT_WIDTH),
             height = value("video_height", DEFAULT_HEIGHT);
    uint32_t max_height = std::min(frame.height, MAX_HEIGHT);
    if (width < MIN_SIZE || width > frame.width) {
        return dc::Refusal{"video_width",
                           fmt::format("{} is not between {} and the frame's width {}", width, MIN_SIZE, frame.width)};
    }
    if (height < MIN_SIZE || height > max_height) {
        return dc::Refusal{"video_height", fmt::format("{} is not between {} and {}", height, MIN_SIZE, max_height)};
    }
    if (left + width > frame.width) {
        return dc::Refusal{update.count("video_left") ? "video_left" : "video_width",
                           fmt::format("left {} + width {} reach past the frame's width {}", left, width, frame.width)};
    }
    return std::nullopt;
}

void register_settings(const std::optional<std::filesystem::path>& settings_file, FrameSizeSource frame_size) {
    auto widget = [](uint32_t min, uint32_t max, uint32_t initial) {
        return dc::Widget{"number", {{"min", min}, {"max", max}, {"step", 1}, {"default", initial}}};
    };
    dc::register_setting<uint32_t>("video_left", DEFAULT_LEFT, widget(0, ASSUMED_WIDTH - MIN_SIZE, DEFAULT_LEFT));
    dc::register_setting<uint32_t>("video_width", DEFAULT_WIDTH, widget(MIN_SIZE, ASSUMED_WIDTH, DEFAULT_WIDTH));
    dc::register_setting<uint32_t>("video_height", DEFAULT_HEIGHT, widget(MIN_SIZE, MAX_HEIGHT, DEFAULT_HEIGHT));
    dc::add_update_check([frame_size](const std::map<std::string, dc::Json>& update) {
        bool touches = update.count("video_left") || update.count("video_width") || update.count("video_height");
        return touches ? check(update, frame_size()) : std::nullopt;
    });
    dc::set_save_path(settings_file);
    if (!settings_file) return;
    try {
        dc::load_values(*settings_file);
    } catch (const std::exception& e) {
        quorvin_core::log::get("halvo::crop")->warn("{}; the default crop applies", quorvin_core::long_form(e));
    }
}

}  // namespace halvo::crop
