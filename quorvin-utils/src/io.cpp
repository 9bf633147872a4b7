// Whole writes of scattered buffers.
#include "quorvin_utils/io.hpp"

#include <limits.h>
#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvin_core/error.hpp"

namespace quorvin_utils::io {

std::array<uint8_t, 24> crop_header(uint32_t number, const Crop& c) {
    std::array<uint8_t, 24> h{};
    // The width is rounded down to a multiple of 16, as append_rows does; the two must agree or
    // the announced size would not match the rows sent. A 100 x 50 crop gives width 96, 384 bytes
    // per row and 19200 bytes in all.
    uint64_t w = c.width & ~uint64_t{15};
    put_u32(&h[0], number);
    put_u32(&h[4], w * 4 * c.height);
    put_u32(&h[8], w * 4);
    put_u32(&h[12], w);
    put_u32(&h[16], c.top);
    put_u32(&h[20], c.left);
    return h;
}

// The entries point straight into the frame's pixels, so the frame must outlive the write. The
// const_cast is there only because iovec has no const form; writev just reads.
void append_rows(std::vector<iovec>& iov, const VideoFrame& frame, const Crop& c) {
    size_t rowbytes = 4 * (c.width & ~size_t{15});
    if (rowbytes == 0) return;
    for (size_t r = 0; r < c.height; ++r) iov.push_back({const_cast<uint8_t*>(frame.row(c.top + r, c.left)), rowbytes});
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    // Rounded up so that 0.4 ms left becomes a wait of 1 ms; rounding down to 0 would make the
    // caller spin until the deadline. A missing deadline gives -1, which poll takes as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

quorvin_core::Expected<> read_exact(int fd, void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return quorvin_core::failure(quorvin_core::os_error_text(errno));
        }
        // Zero bytes means the stream ended before `size` was reached.
        if (n == 0) return quorvin_core::failure(EARLY_END);
        done += static_cast<size_t>(n);
    }
    return {};
}

// Uses up `iov`: entries are advanced in place as bytes go out, so the caller cannot send the same
// list again.
quorvin_core::Expected<> writev_all(int fd, std::vector<iovec>& iov,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto failed = [](int e) { return quorvin_core::failure(quorvin_core::os_error_text(e)); };
    size_t i = 0;
    while (i < iov.size()) {
        // writev refuses more than IOV_MAX entries, so a longer list goes out in batches.
        int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
        ssize_t n = ::writev(fd, &iov[i], count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The deadline counts only here, when a non-blocking descriptor is full. After a
            // successful poll the write is tried again, and that attempt reports a broken
            // connection.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                int r = ::poll(&p, 1, poll_timeout_ms(deadline));
                if (r == 0) return quorvin_core::failure(TIMED_OUT);
                if (r < 0 && errno != EINTR) return failed(errno);
                continue;
            }
            return failed(errno);
        }
        // A write may stop inside an entry. With two rows of 384 bytes and 700 written, the first
        // is finished and the second moves on by 316, leaving 68. Entries of length zero are
        // stepped over too, so the loop cannot stall on them.
        size_t left = static_cast<size_t>(n);
        while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
        if (left) {
            iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
        }
    }
    return {};
}

}  // namespace quorvin_utils::io
