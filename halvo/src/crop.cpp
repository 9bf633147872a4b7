// The video crop provider and its three run-time settings.
#include "halvo/crop.hpp"

#include <atomic>
#include <mutex>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"

namespace halvo::crop {

namespace dc = quorvin_config::dyn_config;

namespace {

// The crop in force, published whole: an update of its three settings is checked and
// applied under the registry's update lock and then published here as one value, which
// every picture takes in one step. The crop provider is a plain function, so what it reads
// is the process's. Also the check of the crop against the camera's first picture.
struct Published {
    std::mutex mutex;
    std::optional<quorvin_utils::Crop> crop;  // nothing before the settings are registered
    std::atomic<bool> checked{false};
    FrameSizeSource frame_size = nullptr;
    std::optional<std::filesystem::path> settings_file;
};

Published& VIDEO_CROP() {
    static Published published;
    return published;
}

// The crop the three settings give (each absent one at its default).
quorvin_utils::Crop from_settings() {
    size_t left = dc::get<uint32_t>("video_left").value_or(DEFAULT_LEFT);
    size_t width = dc::get<uint32_t>("video_width").value_or(DEFAULT_WIDTH);
    size_t height = dc::get<uint32_t>("video_height").value_or(DEFAULT_HEIGHT);
    // A height above 1079 has no row to start from; the region then starts on the first row
    // (and users fit it to the frame).
    size_t top = height > MAX_HEIGHT ? 0 : MAX_HEIGHT - height;
    return quorvin_utils::Crop{top, left, width, height};
}

void publish() {
    quorvin_utils::Crop c = from_settings();
    std::lock_guard lock(VIDEO_CROP().mutex);
    VIDEO_CROP().crop = c;
}

void check_against_first_picture() {
    Published& first = VIDEO_CROP();
    // The registry's update lock first, as for every update: this one may set the defaults.
    std::lock_guard updating(dc::DYN_CONFIG().update_lock());
    std::lock_guard lock(first.mutex);
    if (first.checked.load(std::memory_order_relaxed) || !first.frame_size) return;
    std::optional<FrameSize> frame = first.frame_size();
    if (!frame) return;
    first.checked.store(true, std::memory_order_release);
    std::map<std::string, dc::Json> in_force;
    for (const char* key : {"video_left", "video_width", "video_height"}) {
        if (auto v = dc::get<uint32_t>(key)) in_force[key] = *v;
    }
    auto refusal = check(in_force, frame);
    if (!refusal) return;
    auto log = quorvin_core::log::get("halvo::crop");
    bool defaults = in_force == std::map<std::string, dc::Json>{
                                    {"video_left", DEFAULT_LEFT}, {"video_width", DEFAULT_WIDTH}, {"video_height", DEFAULT_HEIGHT}};
    if (defaults) {
        log->warn("The default video crop does not fit the camera's {} x {} picture ({}: {}); it is cut to the picture",
                  frame->width, frame->height, refusal->key, refusal->why);
        return;
    }
    log->warn("The video crop {} does not fit the camera's {} x {} picture ({}: {}); the default crop applies",
              first.settings_file ? "saved in " + first.settings_file->string() : std::string("in force"),
              frame->width, frame->height, refusal->key, refusal->why);
    dc::update_dyn_config({{"video_left", DEFAULT_LEFT}, {"video_width", DEFAULT_WIDTH}, {"video_height", DEFAULT_HEIGHT}});
    first.crop = from_settings();
}

}  // namespace

quorvin_utils::Crop video_crop() {
    Published& p = VIDEO_CROP();
    if (!p.checked.load(std::memory_order_acquire)) check_against_first_picture();
    {
        std::lock_guard lock(p.mutex);
        if (p.crop) return *p.crop;
    }
    return from_settings();  // the settings are not registered: their defaults
}

std::optional<dc::Refusal> check(const std::map<std::string, dc::Json>& update, std::optional<FrameSize> frame) {
    auto value = [&](const char* key, uint32_t fallback) -> uint64_t {
        auto it = update.find(key);
        if (it != update.end() && it->second.is_number_unsigned()) return it->second.get<uint64_t>();
        if (it != update.end() && it->second.is_number_integer())
            return static_cast<uint64_t>(it->second.get<int64_t>());
        return dc::get<uint32_t>(key).value_or(fallback);
    };
    uint64_t left = value("video_left", DEFAULT_LEFT), width = value("video_width", DEFAULT_WIDTH),
             height = value("video_height", DEFAULT_HEIGHT);
    if (width < MIN_SIZE || (frame && width > frame->width)) {
        std::string upper = frame ? fmt::format("the frame's width {}", frame->width) : "the frame's width";
        return dc::Refusal{"video_width", fmt::format("{} is not between {} and {}", width, MIN_SIZE, upper)};
    }
    if (height < MIN_SIZE || height > MAX_HEIGHT) {
        return dc::Refusal{"video_height", fmt::format("{} is not between {} and {}", height, MIN_SIZE, MAX_HEIGHT)};
    }
    if (!frame) return std::nullopt;  // no picture yet: the region is measured against the first
    if (left + width > frame->width) {
        return dc::Refusal{update.count("video_left") ? "video_left" : "video_width",
                           fmt::format("left {} + width {} reach past the frame's width {}", left, width, frame->width)};
    }
    // The region stands on row MAX_HEIGHT - 1 whatever its height.
    uint64_t top = MAX_HEIGHT - height;
    if (top + height > frame->height) {
        return dc::Refusal{"video_height",
                           fmt::format("the region's rows {} to {} reach past the frame's {} rows (its last row is "
                                       "always row {})",
                                       top, top + height - 1, frame->height, MAX_HEIGHT - 1)};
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
    dc::add_update_listener([](const std::map<std::string, dc::Json>& update) {
        if (update.count("video_left") || update.count("video_width") || update.count("video_height")) publish();
    });
    {
        std::lock_guard lock(VIDEO_CROP().mutex);
        VIDEO_CROP().frame_size = frame_size;
        VIDEO_CROP().settings_file = settings_file;
        VIDEO_CROP().checked.store(false, std::memory_order_release);
    }
    publish();
    dc::set_save_path(settings_file);
    if (!settings_file) return;
    try {
        dc::load_values(*settings_file);
    } catch (const std::exception& e) {
        quorvin_core::log::get("halvo::crop")->warn("{}; the default crop applies", quorvin_core::long_form(e));
    }
}

void forget() {
    Published& p = VIDEO_CROP();
    std::lock_guard lock(p.mutex);
    p.crop.reset();
    p.checked.store(false, std::memory_order_release);
    p.frame_size = nullptr;
    p.settings_file.reset();
}

}  // namespace halvo::crop
