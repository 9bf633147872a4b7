/*
 * Converts between packed or strided RGBA rows in memory and JPEG bytes through the TurboJPEG API.
 * Each call creates its own library handle and releases it on return or throw, so calls share no
 * state. Encoding lets the library allocate the output and copies it into a string; decoding reads
 * the header first, because the picture's size determines the buffer the pixels go into.
 */
#include "quorvin_utils/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>

#include "quorvin_core/error.hpp"

namespace quorvin_utils::jpeg {

namespace {

struct HandleDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
    void operator()(unsigned char* p) const { tjFree(p); }
};

Handle checked(tjhandle h, const char* role) {
    // Without a handle there is only the library's global error text, hence the null argument.
    if (!h) quorvin_core::fail(std::string("Cannot start the JPEG ") + role + ": " + tjGetErrorStr2(nullptr));
    return Handle(h);
}

}  // namespace

std::string encode_rgba(const uint8_t* pixels, int width, size_t stride, int height, int quality,
                        const std::string& what) {
    Handle tj = checked(tjInitCompress(), "encoder");
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj.get(), pixels, width, static_cast<int>(stride), height, TJPF_RGBA, &raw, &size, TJSAMP_420,
                         quality, 0);
    // Takes ownership before the result is checked, so a buffer allocated by a failed call is
    // freed as well.
    std::unique_ptr<unsigned char, BufferDeleter> jpeg(raw);
    if (rc != 0) quorvin_core::fail("Cannot encode " + what + ": " + tjGetErrorStr2(tj.get()));
    return std::string(reinterpret_cast<const char*>(jpeg.get()), size);
}

Rgba decode_rgba(const uint8_t* bytes, size_t size, const std::string& what) {
    Handle tj = checked(tjInitDecompress(), "decoder");
    Rgba out;
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes, size, &out.width, &out.height, &subsamp, &colorspace) != 0 ||
        out.width <= 0 || out.height <= 0) {
        quorvin_core::fail("Cannot decode " + what + ": " + tjGetErrorStr2(tj.get()));
    }
    // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion, beyond a 32-bit int.
    out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
    if (tjDecompress2(tj.get(), bytes, size, out.pixels.data(), out.width, 4 * out.width, out.height, TJPF_RGBA, 0) !=
        0) {
        quorvin_core::fail("Cannot decode " + what + ": " + tjGetErrorStr2(tj.get()));
    }
    return out;
}

}  // namespace quorvin_utils::jpeg
