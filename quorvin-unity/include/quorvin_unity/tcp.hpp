// Loopback TCP servers for the front-end links: listening, accepting, whole writes and reads.
//
// Listeners set SO_REUSEADDR so that a kiosk restarted right after a crash binds its ports
// at once instead of failing on connections left in TIME_WAIT. Errors carry the OS text.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvin_unity::tcp {

// An owned socket descriptor, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Writes all bytes; on failure gives the OS error text and how many bytes went out.
    bool write_all(const void* data, size_t size, std::string& error, size_t* written = nullptr);
    // Writes every iovec completely (batched writev); the vector is consumed.
    bool writev_all(std::vector<iovec>& iov, std::string& error);
    // Reads exactly `size` bytes; an orderly end of stream is an error too.
    bool read_exact(void* out, size_t size, std::string& error);
    // True when the peer has closed or reset the connection. Never waits; bytes the peer
    // sent on a link where it has nothing to say are read and dropped.
    bool peer_gone();

private:
    int fd_ = -1;
};

class Listener {
public:
    // Listens on 127.0.0.1:port; throws with the OS error when that fails.
    explicit Listener(uint16_t port);
    // The next client, or an invalid socket with the OS error text in `error`.
    Socket accept(std::string& error);
    uint16_t port() const { return port_; }

private:
    Socket socket_;
    uint16_t port_;
};

}  // namespace quorvin_unity::tcp
