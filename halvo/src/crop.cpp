// The video crop provider and its three run-time settings.
#include "halvo/crop.hpp"

#include <algorithm>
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
    // No region was set (the settings in force were the defaults at the first picture): the
    // region is the default placement for each picture size the camera gives.
    bool placed GUARDED_BY(mutex) = false;
    std::optional<FrameSize> placed_for GUARDED_BY(mutex);  // the picture size the region was last measured on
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

// Where the default region's last row ends: as any region's on a 1080-row picture (row 1078)
// and shorter ones, the picture's own last row on a taller one (a camera turned on its side,
// 4K), so that it stands where a visitor stands.
uint32_t default_rows_end(uint32_t picture_rows) {
    return picture_rows > ASSUMED_HEIGHT ? picture_rows : bottom_row_end(picture_rows);
}

size_t default_top(size_t height, FrameSize frame) {
    size_t end = default_rows_end(frame.height);
    return height > end ? 0 : end - height;
}

using InForce = std::map<std::string, dc::Json>;

InForce in_force() {
    InForce out;
    for (const char* key : {"video_left", "video_width", "video_height"}) {
        if (auto v = dc::get<uint32_t>(key)) out[key] = *v;
    }
    return out;
}

bool are_defaults(const InForce& values) {
    return values ==
           InForce{{"video_left", DEFAULT_LEFT}, {"video_width", DEFAULT_WIDTH}, {"video_height", DEFAULT_HEIGHT}};
}

// Sets the region to the default placement for `frame` (the settings in force, not saved:
// an operator's change is what the settings file keeps). Under the registry's update lock.
void place(Published& p, FrameSize frame) REQUIRES(p.mutex) {
    quorvin_utils::Crop d = default_for(frame);
    dc::update_dyn_config({{"video_left", d.left}, {"video_width", d.width}, {"video_height", d.height}});
    p.crop = from_settings();
    p.placed = true;
    if (d.left != DEFAULT_LEFT || d.width != DEFAULT_WIDTH)
        quorvin_core::log::get("halvo::crop")
            ->info("The camera's picture is {} x {}: the video crop is its default placement, left {}, width and "
                   "height {} (a square standing on the picture's last row, centred)",
                   frame.width, frame.height, d.left, d.width);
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
    first.placed_for = frame;
    InForce now = in_force();
    if (are_defaults(now)) {
        place(first, *frame);  // no region was set: the default's placement for this camera
        return;
    }
    dc::Checked fits = check(now, frame);
    if (fits) return;
    const dc::Refusal& refusal = fits.error();
    quorvin_core::log::get("halvo::crop")
        ->warn("The video crop {} does not fit the camera's {} x {} picture ({}: {}); the default crop applies",
               first.settings_file ? "saved in " + first.settings_file->string() : std::string("in force"),
               frame->width, frame->height, refusal.key, refusal.why);
    place(first, *frame);
}

// The camera's picture changed size (a network camera set to another resolution, a web camera
// opened again in another mode): a default placement follows it, an operator's region that
// no longer fits is said once.
void follow_size(FrameSize frame) {
    Published& p = VIDEO_CROP();
    quorvin_core::MutexLock updating(dc::DYN_CONFIG().update_lock());
    quorvin_core::MutexLock lock(p.mutex);
    if (!p.placed_for || (p.placed_for->width == frame.width && p.placed_for->height == frame.height)) return;
    FrameSize before = *p.placed_for;
    p.placed_for = frame;
    if (p.placed) {
        place(p, frame);
        return;
    }
    dc::Checked fits = check(in_force(), frame);
    if (fits) return;
    quorvin_core::log::get("halvo::crop")
        ->warn("The camera's picture changed from {} x {} to {} x {}: the video crop set for it does not fit ({}: {}); "
               "it is cut to the picture",
               before.width, before.height, frame.width, frame.height, fits.error().key, fits.error().why);
}

}  // namespace

quorvin_utils::Crop video_crop() {
    Published& p = VIDEO_CROP();
    if (!p.checked.load(std::memory_order_acquire)) check_against_first_picture();
    std::optional<quorvin_utils::Crop> crop;
    std::optional<FrameSize> frame;
    bool widgets_stale = false, placed = false;
    {
        quorvin_core::MutexLock lock(p.mutex);
        crop = p.crop;
        placed = p.placed;
        if (p.frame_size) frame = p.frame_size();
        if (frame &&
            (!p.widgets_for || p.widgets_for->width != frame->width || p.widgets_for->height != frame->height)) {
            p.widgets_for = frame;
            widgets_stale = true;
        }
    }
    if (widgets_stale) {
        set_widgets(*frame);
        follow_size(*frame);
        quorvin_core::MutexLock lock(p.mutex);
        if (p.crop) crop = p.crop;
        placed = p.placed;
    }
    if (!crop) crop = from_settings();  // the settings are not registered: their defaults
    crop->top = placed && frame ? default_top(crop->height, *frame) : top_row(crop->height, frame);
    return *crop;
}

uint32_t bottom_row_end(uint32_t picture_rows) { return std::min(picture_rows, MAX_HEIGHT); }

quorvin_utils::Crop default_for(FrameSize frame) {
    const uint32_t side = std::max(MIN_SIZE, std::min({DEFAULT_WIDTH, frame.width, default_rows_end(frame.height)}));
    const uint32_t left = frame.width > side ? (frame.width - side) / 2 : 0;
    return quorvin_utils::Crop{default_top(side, frame), left, side, side};
}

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
        if (update.count("video_left") || update.count("video_width") || update.count("video_height")) {
            {
                Published& p = VIDEO_CROP();
                quorvin_core::MutexLock lock(p.mutex);
                p.placed = false;  // an operator's region: kept as set
            }
            publish();
        }
    });
    {
        Published& p = VIDEO_CROP();
        quorvin_core::MutexLock lock(p.mutex);
        p.frame_size = frame_size;
        p.settings_file = settings_file;
        p.widgets_for.reset();
        p.placed = false;
        p.placed_for.reset();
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
    p.placed = false;
    p.placed_for.reset();
}

}  // namespace halvo::crop
