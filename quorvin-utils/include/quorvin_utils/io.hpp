// Byte-level I/O helpers for the little-endian headers and the row-by-row writes that the
// detector pipe and the front-end sockets share.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvin_core/expected.hpp"
#include "quorvin_utils/crop.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace quorvin_utils::io {

// An owned file descriptor (a pipe end, a socket), closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Why a read of a whole record stopped: the stream ended first.
inline constexpr const char* EARLY_END = "failed to fill whole buffer: unexpected end of file";

// Reads exactly `size` bytes, waiting as long as it takes; the reason when it cannot
// (EARLY_END, or the OS error text).
quorvin_core::Expected<> read_exact(int fd, void* out, size_t size);

inline void put_u32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The 24-byte header that precedes a crop's rows, on the detector pipe and on the video
// link alike: number, payload size, row size, width, top, left (width rounded down to 16).
std::array<uint8_t, 24> crop_header(uint32_t number, const Crop& fitted);

// Appends one iovec per row of a crop fitted to `frame` (VideoFrame::fit), pointing straight
// into its pixel bytes.
void append_rows(std::vector<iovec>& iov, const VideoFrame& frame, const Crop& fitted);

// Writes every iovec completely, in batches of at most IOV_MAX; the vector is consumed.
// The reason (the OS error text) when a write fails. On a non-blocking descriptor it waits
// for room until `deadline` (for ever without one); when that passes, the reason is TIMED_OUT.
quorvin_core::Expected<> writev_all(int fd, std::vector<iovec>& iov,
                                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
inline constexpr const char* TIMED_OUT = "the reader did not take the bytes in time";

// Milliseconds left until `deadline` for poll(): -1 without one, 0 once it has passed.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorvin_utils::io
