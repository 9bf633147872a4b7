// Pictures scaled down for people to look at: the remote snapshot (the whole picture at
// half size, smoothed) and the live view (the front-end's crop as a square, nearest
// pixel: a view watched from a phone does not need better, and it costs a tenth of a
// filtered scale). One scaler keeps its buffers from one picture to the next.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvin_utils/videoframe.hpp"

namespace quorvin_utils::snapshot {

enum class Filter { Nearest, Smooth };

class Scaler {
public:
    // The region of `frame` (fitted to what it holds) scaled to `width` x `height` and
    // encoded as a JPEG; nothing when the frame holds no pixels of the region. Throws
    // naming `what` when the picture cannot be encoded.
    std::optional<std::string> jpeg(const VideoFrame& frame, const Crop& region, int width, int height, int quality,
                                    Filter filter, const char* what);
    // The same for exactly the crop `c` (inside the pixels the frame holds; nothing otherwise),
    // not fitted to the region's 16-pixel steps.
    std::optional<std::string> jpeg_exact(const VideoFrame& frame, const Crop& c, int width, int height, int quality,
                                          Filter filter, const char* what);

private:
    void nearest(const VideoFrame& frame, const Crop& c, int width, int height);
    bool smooth(const VideoFrame& frame, const Crop& c, int width, int height);
    std::vector<size_t> columns_;
    std::vector<uint8_t> scaled_;
};

// The newest picture as the remote snapshot: the whole picture (a camera frame holds the
// kiosk's region only: the rest is converted on demand) at half its width and height,
// smoothed, quality 50. Nothing before the first picture or for one under 2 x 2.
std::optional<std::string> half_size_jpeg(const VideoFrame& frame);

}  // namespace quorvin_utils::snapshot
