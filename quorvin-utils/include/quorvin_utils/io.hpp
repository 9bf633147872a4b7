// Byte-level I/O helpers for the little-endian headers and the row-by-row writes that the
// detector pipe and the front-end sockets share.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvin_utils::io {

inline void put_u32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// Writes every iovec completely, in batches of at most IOV_MAX; the vector is consumed.
// Returns 0, or the errno of the failed write.
int writev_all(int fd, std::vector<iovec>& iov);

}  // namespace quorvin_utils::io
