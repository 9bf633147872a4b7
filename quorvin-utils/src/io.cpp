// Whole writes of scattered buffers.
#include "quorvin_utils/io.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>

namespace quorvin_utils::io {

int writev_all(int fd, std::vector<iovec>& iov) {
    size_t i = 0;
    while (i < iov.size()) {
        int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
        ssize_t n = ::writev(fd, &iov[i], count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        size_t left = static_cast<size_t>(n);
        while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
        if (left) {
            iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace quorvin_utils::io
