// Byte-level I/O helpers for the little-endian headers and the row-by-row writes that the
// detector pipe and the front-end sockets share.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <vector>

#include "quorvin_utils/crop.hpp"

namespace quorvin_utils::io {

inline void put_u32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// The 24-byte header that precedes a crop's rows, on the detector pipe and on the video
// link alike: number, payload size, row size, width, top, left (width rounded down to 16).
std::array<uint8_t, 24> crop_header(uint32_t number, const Crop& fitted);

// Appends one iovec per row of a fitted crop, pointing straight into the pixel bytes.
void append_rows(std::vector<iovec>& iov, const uint8_t* pixels, size_t stride, const Crop& fitted);

// Writes every iovec completely, in batches of at most IOV_MAX; the vector is consumed.
// Returns 0, or the errno of the failed write. On a non-blocking descriptor it waits for
// room until `deadline` (for ever without one) and returns ETIMEDOUT when it passes.
int writev_all(int fd, std::vector<iovec>& iov,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Milliseconds left until `deadline` for poll(): -1 without one, 0 once it has passed.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorvin_utils::io
