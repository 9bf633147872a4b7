// The video crop provider and its three run-time settings.
#include "halvo/crop.hpp"

#include <atomic>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"

namespace halvo::crop {

namespace dc = quorvin_config::dyn_config;

namespace {

// The crop in force, published whole: an update of its three settings is checked and
// applied under the registry's update lock and then published here as one value, which
// every picture takes in one step. The crop provider is a plain function, so what it reads
// is the process's. Also the check of the crop against the camera's first picture.
struct Published {
    quorvin_core::Mutex mutex;
    std::optional<quorvin_utils::Crop> crop GUARDED_BY(mutex);  // nothing before the settings are registered
    std::atomic<bool> checked{false};
    FrameSizeSource frame_size GUARDED_BY(mutex) = nullptr;
    std::optional<std::filesystem::path> settings_file GUARDED_BY(mutex);
    std::optional<FrameSize> widgets_for GUARDED_BY(mutex);  // the picture size the widgets' ranges describe
};

Published& VIDEO_CROP() {
    static Published published;
    return published;
}

// The crop the three settings give (each absent one at its default), standing on the last
// row of a picture of 1080 rows.
quorvin_utils::Crop from_settings() {
    size_t left = dc::get<uint32_t>("video_left").value_or(DEFAULT_LEFT);
    size_t width = dc::get<uint32_t>("video_width").value_or(DEFAULT_WIDTH);
    size_t height = dc::get<uint32_t>("video_height").value_or(DEFAULT_HEIGHT);
    return quorvin_utils::Crop{top_row(height, std::nullopt), left, width, height};
}

// The three widgets, with the ranges of a picture of that size.
void set_widgets(FrameSize frame) {
    auto widget = [](uint32_t min, uint32_t max, uint32_t initial) {
        return dc::Widget{"number", {{"min", min}, {"max", max}, {"step", 1}, {"default", initial}}};
    };
    uint32_t width = std::max(frame.width, MIN_SIZE);
    dc::set_widget("video_left", widget(0, width - MIN_SIZE, DEFAULT_LEFT));
    dc::set_widget("video_width", widget(MIN_SIZE, width, DEFAULT_WIDTH));
    dc::set_widget("video_height", widget(MIN_SIZE, std::max(bottom_row_end(frame.height), MIN_SIZE), DEFAULT_HEIGHT));
}

void publish() {
    quorvin_utils::Crop c = from_settings();
    Published& p = VIDEO_CROP();
    quorvin_core::MutexLock lock(p.mutex);
    p.crop = c;
}

void check_against_first_picture() {
    Published& first = VIDEO_CROP();
    // The registry's update lock first, as for every update: this one may set the defaults.
    quorvin_core::MutexLock updating(dc::DYN_CONFIG().update_lock());
    quorvin_core::MutexLock lock(first.mutex);
    if (first.checked.load(std::memory_order_relaxed) || !first.frame_size) return;
    std::optional<FrameSize> frame = first.frame_size();
    if (!frame) return;
    first.checked.store(true, std::memory_order_release);
    std::map<std::string, dc::Json> in_force;
    for (const char* key : {"video_left", "video_width", "video_height"}) {
        if (auto v = dc::get<uint32_t>(key)) in_force[key] = *v;
    }
    dc::Checked fits = check(in_force, frame);
    if (fits) return;
    const dc::Refusal& refusal = fits.error();
    auto log = quorvin_core::log::get("halvo::crop");
    bool defaults = in_force == std::map<std::string, dc::Json>{
                                    {"video_left", DEFAULT_LEFT}, {"video_width", DEFAULT_WIDTH}, {"video_height", DEFAULT_HEIGHT}};
    if (defaults) {
        log->warn("The default video crop does not fit the camera's {} x {} picture ({}: {}); it is cut to the picture",
                  frame->width, frame->height, refusal.key, refusal.why);
        return;
    }
    log->warn("The video crop {} does not fit the camera's {} x {} picture ({}: {}); the default crop applies",
              first.settings_file ? "saved in " + first.settings_file->string() : std::string("in force"), frame->width,
              frame->height, refusal.key, refusal.why);
    dc::update_dyn_config({{"video_left", DEFAULT_LEFT}, {"video_width", DEFAULT_WIDTH}, {"video_height", DEFAULT_HEIGHT}});
    first.crop = from_settings();
}

}  // namespace

quorvin_utils::Crop video_crop() {
    Published& p = VIDEO_CROP();
    if (!p.checked.load(std::memory_order_acquire)) check_against_first_picture();
    std::optional<quorvin_utils::Crop> crop;
    std::optional<FrameSize> frame;
    bool widgets_stale = false;
    {
        quorvin_core::MutexLock lock(p.mutex);
        crop = p.crop;
        if (p.frame_size) frame = p.frame_size();
        if (frame &&
            (!p.widgets_for || p.widgets_for->width != frame->width || p.widgets_for->height != frame->height)) {
            p.widgets_for = frame;
            widgets_stale = true;
        }
    }
    if (widgets_stale) set_widgets(*frame);
    if (!crop) crop = from_settings();  // the settings are not registered: their defaults
    crop->top = top_row(crop->height, frame);
    return *crop;
}

uint32_t bottom_row_end(uint32_t picture_rows) { return std::min(picture_rows, MAX_HEIGHT); }

size_t top_row(size_t height, std::optional<FrameSize> frame) {
    size_t end = bottom_row_end(frame ? frame->height : ASSUMED_HEIGHT);
    return height > end ? 0 : end - height;
}

dc::Checked check(const std::map<std::string, dc::Json>& update, std::optional<FrameSize> frame) {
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
        return quorvin_core::failure(
            dc::Refusal{"video_width", fmt::format("{} is not between {} and {}", width, MIN_SIZE, upper)});
    }
    uint32_t rows_end = bottom_row_end(frame ? frame->height : MAX_HEIGHT);
    if (height < MIN_SIZE || height > rows_end) {
        std::string upper =
            rows_end < MAX_HEIGHT ? fmt::format("the frame's height {}", rows_end) : std::to_string(MAX_HEIGHT);
        return quorvin_core::failure(
            dc::Refusal{"video_height", fmt::format("{} is not between {} and {}", height, MIN_SIZE, upper)});
    }
    if (!frame) return {};  // no picture yet: the region is measured against the first
    if (left + width > frame->width) {
        return quorvin_core::failure(
            dc::Refusal{update.count("video_left") ? "video_left" : "video_width",
                        fmt::format("left {} + width {} reach past the frame's width {}", left, width, frame->width)});
    }
    return {};  // the region stands on its last row: its rows lie inside the picture
}

void register_settings(const std::optional<std::filesystem::path>& settings_file, FrameSizeSource frame_size) {
    dc::register_setting<uint32_t>("video_left", DEFAULT_LEFT);
    dc::register_setting<uint32_t>("video_width", DEFAULT_WIDTH);
    dc::register_setting<uint32_t>("video_height", DEFAULT_HEIGHT);
    set_widgets(FrameSize{});  // until the first picture: the assumed 1920 x 1080
    dc::add_update_check([frame_size](const std::map<std::string, dc::Json>& update) {
        bool touches = update.count("video_left") || update.count("video_width") || update.count("video_height");
        return touches ? check(update, frame_size()) : dc::Checked();
    });
    dc::add_update_listener([](const std::map<std::string, dc::Json>& update) {
        if (update.count("video_left") || update.count("video_width") || update.count("video_height")) publish();
    });
    {
        Published& p = VIDEO_CROP();
        quorvin_core::MutexLock lock(p.mutex);
        p.frame_size = frame_size;
        p.settings_file = settings_file;
        p.widgets_for.reset();
        p.checked.store(false, std::memory_order_release);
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
    quorvin_core::MutexLock lock(p.mutex);
    p.crop.reset();
    p.checked.store(false, std::memory_order_release);
    p.frame_size = nullptr;
    p.settings_file.reset();
    p.widgets_for.reset();
}

}  // namespace halvo::crop
