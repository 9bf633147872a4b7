// The video crop: the one region of the frame that the detector analyses, the front-end
// is shown, the photo keeps and the debug window draws. Computed from the run-time
// settings "video_left", "video_width" and "video_height" on every call.
#pragma once

#include "quorvin_utils/crop.hpp"

namespace halvo::crop {

// top = 1079 - height (0 for heights above 1079), left, width, height; defaults 560, 800, 800.
quorvin_utils::Crop video_crop();

}  // namespace halvo::crop
