// The video crop: the one region of the frame that the detector analyses, the front-end
// is shown, the photo keeps and the debug window draws. It follows the run-time settings
// "video_left", "video_width" and "video_height": an operator sets them remotely (NATS
// "set_config"), an update is checked and applied whole, and the crop is published as one
// value that every picture reads in one step. The settings are saved so that they survive
// a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quorvin_config/dyn_config.hpp"
#include "quorvin_utils/crop.hpp"

namespace halvo::crop {

inline constexpr uint32_t DEFAULT_LEFT = 560;
inline constexpr uint32_t DEFAULT_WIDTH = 800;
inline constexpr uint32_t DEFAULT_HEIGHT = 800;
// The smallest region the detector can work with.
inline constexpr uint32_t MIN_SIZE = 64;
// The region stands on row 1078 of a 1080-row frame: it is at most 1079 rows high.
inline constexpr uint32_t MAX_HEIGHT = 1079;
// The frame size assumed before the first picture.
inline constexpr uint32_t ASSUMED_WIDTH = 1920, ASSUMED_HEIGHT = 1080;

// The size of a camera picture, which the checks measure the region against.
struct FrameSize {
    uint32_t width = ASSUMED_WIDTH, height = ASSUMED_HEIGHT;
};
// The newest picture's size; nothing before the first picture.
using FrameSizeSource = std::optional<FrameSize> (*)();

// The row below the region's last one: row 1079 (the region stands on row 1078), or on a
// picture of fewer rows the row below its last (the region stands on the picture's last row).
uint32_t bottom_row_end(uint32_t picture_rows);
// The region's top row for its height on a picture of that size (of 1080 rows before the
// first picture): bottom_row_end - height, 0 when the region is taller.
size_t top_row(size_t height, std::optional<FrameSize> frame);

// The default region on a picture of that size: the largest square of at most 800 pixels
// standing on the picture's last row (on row 1078 of a 1080-row picture, as any region),
// centred across; 279, 560, 800, 800 on a 1920 x 1080 picture.
quorvin_utils::Crop default_for(FrameSize frame);

// top (top_row of the newest picture), left, width, height; defaults 560, 800, 800 before the
// first picture. While no region was set, the region is default_for the camera's picture,
// measured on the first one and again whenever its size changes. The settings' widgets
// follow the newest picture's size.
quorvin_utils::Crop video_crop();

// Why an update of the three settings is refused (nothing when it is not): width and
// height at least MIN_SIZE, height at most MAX_HEIGHT (and with a picture size, at most its
// rows); with a picture size, width and left + width within its width. Values the update
// does not name are the current ones.
quorvin_config::dyn_config::Checked check(const std::map<std::string, quorvin_config::dyn_config::Json>& update,
                                          std::optional<FrameSize> frame);

// Registers the three settings (unsigned integers with number widgets) and their check,
// sets the save file and applies what it holds; an unreadable or refused file is a
// warning naming it, and the defaults stay. The saved region is measured against the
// camera's first real picture (the first call of video_crop that finds one): a region that
// does not fit it is a warning, and the defaults apply (the file is kept). Call once,
// before the workers start.
void register_settings(const std::optional<std::filesystem::path>& settings_file, FrameSizeSource frame_size);

// Forgets the published crop and the first picture's check (tests, with the registry
// cleared): video_crop() gives the defaults again.
void forget();

}  // namespace halvo::crop
