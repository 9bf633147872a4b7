// JPEG encoding and decoding of RGBA pictures (libjpeg-turbo), with the library's handle
// owned and checked in one place. Failures throw an Error naming what was being coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvin_utils::jpeg {

// Encodes `height` rows of `width` RGBA pixels, `stride` bytes apart, at `quality` (1-100),
// with 4:2:0 chroma. `what` names the picture in errors ("the photo", "the snapshot").
std::string encode_rgba(const uint8_t* pixels, int width, size_t stride, int height, int quality,
                        const std::string& what);

struct Rgba {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // packed rows, 4 bytes per pixel
};

// Decodes a JPEG to packed RGBA rows. `what` names the source in errors.
Rgba decode_rgba(const uint8_t* bytes, size_t size, const std::string& what);

}  // namespace quorvin_utils::jpeg
