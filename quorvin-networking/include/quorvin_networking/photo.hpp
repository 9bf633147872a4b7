// Photo composition: the built-in 800 x 800 overlay placed over the kept region of the
// picture (source-over), encoded as a JPEG of quality 75.
#pragma once

#include <optional>
#include <string>

#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_networking::webapi {

// The photo composed with the overlay and encoded as JPEG. `frame` holds RGBA rows; the
// region is fitted to the frame first (the whole frame without one). Throws when there
// are no pixels to compose or the encoder fails.
std::string compose_jpeg(const quorvin_utils::VideoFrame& frame,
                         const std::optional<quorvin_utils::Crop>& region = std::nullopt);

}  // namespace quorvin_networking::webapi
