// Loopback TCP helpers.
#include "quorvin_unity/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::tcp {

bool Socket::write_all(const void* data, size_t size, std::string& error, size_t* written) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd(), p + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = quorvin_core::os_error_text(errno);
            if (written) *written = done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return true;
}

bool Socket::write_frame(std::string_view body, std::string& error, size_t* written) {
    std::string frame(4, '\0');
    quorvin_utils::io::put_u32(reinterpret_cast<uint8_t*>(frame.data()), body.size());
    frame += body;
    return write_all(frame.data(), frame.size(), error, written);
}

bool Socket::writev_all(std::vector<iovec>& iov, std::string& error) {
    return quorvin_utils::io::writev_all(fd(), iov, error);
}

bool Socket::read_exact(void* out, size_t size, std::string& error) {
    return quorvin_utils::io::read_exact(fd(), out, size, error);
}

bool Socket::peer_gone() {
    for (;;) {
        pollfd p{fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return true;
        char scratch[512];
        ssize_t n = ::recv(fd(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

Listener::Listener(uint16_t port) : port_(port) {
    std::string where = "127.0.0.1:" + std::to_string(port);
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) quorvin_core::fail_errno("Cannot create a socket for " + where, errno);
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        quorvin_core::fail_errno("Cannot listen on " + where, errno);
    }
    if (::listen(s.fd(), 128) != 0) quorvin_core::fail_errno("Cannot listen on " + where, errno);
    socket_ = std::move(s);
}

Socket Listener::accept(std::string& error) {
    for (;;) {
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR) continue;
        error = quorvin_core::os_error_text(errno);
        // Out of descriptors or memory: give the system a moment instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
        return Socket();
    }
}

}  // namespace quorvin_unity::tcp
