// Photo composition: the built-in overlay over the kept region, encoded as JPEG.
#include "quorvin_networking/photo.hpp"

#include <png.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/jpeg.hpp"

// Copies the wanted part of a frame into an RGBA buffer of its own, blends a built-in PNG over it
// from the top left corner, unscaled, and hands the result to the JPEG encoder. The decoded PNG is
// shared by all calls. Sizes that do not fit and decoding errors are thrown through fail.
extern const unsigned char OVERLAY_PNG[];
extern const std::size_t OVERLAY_PNG_size;

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_utils::VideoFrame;

namespace {
struct Overlay {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The built-in overlay, decoded on first use.
const Overlay& overlay() {
    // A local static is initialised once even with several threads; if the decoding throws, it
    // stays unset and the next call tries again.
    static const Overlay decoded = [] {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, OVERLAY_PNG, OVERLAY_PNG_size)) {
            fail(std::string("Cannot decode the overlay image: ") + image.message);
        }
        // Set before PNG_IMAGE_SIZE, which depends on it: four bytes a pixel here. The row stride
        // of 0 below means rows without padding, which compose_jpeg counts on.
        image.format = PNG_FORMAT_RGBA;
        Overlay o;
        o.width = image.width;
        o.height = image.height;
        o.rgba.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, o.rgba.data(), 0, nullptr)) {
            fail(std::string("Cannot decode the overlay image: ") + image.message);
        }
        return o;
    }();
    return decoded;
}

}  // namespace

std::string compose_jpeg(const VideoFrame& frame, const std::optional<quorvin_utils::Crop>& region) {
    // A photo of the whole picture from a frame that holds a window of it: the whole picture.
    if (!region && frame.is_window()) return compose_jpeg(frame.whole(), region);
    quorvin_utils::Crop c = region ? frame.fit(*region) : quorvin_utils::Crop{0, 0, frame.width(), frame.height()};
    const uint32_t w = static_cast<uint32_t>(c.width), h = static_cast<uint32_t>(c.height);
    quorvin_utils::Crop held = frame.held();
    // Checked before any row is copied, as only the held part is in memory. With rows 100 to 299
    // held, 60 rows from 250 end at 310, past 300, and fail.
    if (w == 0 || h == 0 || c.top < held.top || c.left < held.left || c.top + h > held.top + held.height ||
        c.left + w > held.left + held.width) {
        fail("The photo holds " + std::to_string(frame.has_data() ? frame.data().size() : 0) + " bytes, fewer than " +
             std::to_string(w) + " x " + std::to_string(h) + " RGBA pixels");
    }
    // size_t keeps the product from wrapping: 32768 x 32768 x 4 is 2^32, which is 0 in 32 bits.
    std::vector<uint8_t> image(size_t{w} * h * 4);
    for (size_t y = 0; y < h; ++y) std::memcpy(&image[y * w * 4], frame.row(c.top + y, c.left), size_t{w} * 4);
    const Overlay& o = overlay();
    uint32_t ow = std::min(o.width, w), oh = std::min(o.height, h);
    for (uint32_t y = 0; y < oh; ++y) {
        const uint8_t* src = &o.rgba[size_t{y} * o.width * 4];
        uint8_t* dst = &image[size_t{y} * w * 4];
        for (uint32_t x = 0; x < ow; ++x, src += 4, dst += 4) {
            uint32_t a = src[3];
            if (a == 0) continue;
            if (a == 255) {
                std::memcpy(dst, src, 4);
                continue;
            }
            // Adding 127 rounds to the nearest value: 200 over 50 with alpha 100 is 27750 / 255 =
            // 108.8, stored as 109, where plain division gives 108.
            for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
            dst[3] = static_cast<uint8_t>(a + (dst[3] * (255 - a) + 127) / 255);
        }
    }
    return quorvin_utils::jpeg::encode_rgba(image.data(), static_cast<int>(w), w * 4, static_cast<int>(h), 75,
                                            "the photo");
}

}  // namespace quorvin_networking::webapi
