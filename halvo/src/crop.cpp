// The video crop provider.
#include "halvo/crop.hpp"

#include "quorvin_config/dyn_config.hpp"

namespace halvo::crop {

quorvin_utils::Crop video_crop() {
    namespace dc = quorvin_config::dyn_config;
    size_t left = dc::get<size_t>("video_left").value_or(560);
    size_t width = dc::get<size_t>("video_width").value_or(800);
    size_t height = dc::get<size_t>("video_height").value_or(800);
    // A height above 1079 has no row to start from; the region then starts on the first row
    // (and users fit it to the frame).
    size_t top = height > 1079 ? 0 : 1079 - height;
    return quorvin_utils::Crop{top, left, width, height};
}

}  // namespace halvo::crop
