// Loopback TCP helpers.
#include "quorvin_unity/tcp.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::tcp {

// Sends and receives whole runs of bytes on connected sockets, tells whether a client has really
// left, and opens listeners on the loopback address. write_frame puts a length before its body and
// hands both to write_all, which repeats partial sends and reports how far it got. peer_gone polls
// without waiting; when the peer has stopped sending, it asks local_peer_open, which looks up the
// peer's own socket in the kernel to tell a half-close from a full close. A Listener is bound and
// listening once constructed, and accept then gives each connection to a Socket.
quorvin_core::Expected<> Socket::write_all(const void* data, size_t size, size_t* written) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE could end the process. The call may take fewer bytes than offered, hence the
        // loop.
        ssize_t n = ::send(fd(), p + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return quorvin_core::failure(quorvin_core::os_error_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return {};
}

quorvin_core::Expected<> Socket::write_frame(std::string_view body, size_t* written) {
    // The prefix is the body's length in four little-endian bytes: a 16-byte body gives 10 00 00
    // 00 and 20 bytes in all. `written` counts these four bytes too.
    std::string frame(4, '\0');
    quorvin_utils::io::put_u32(reinterpret_cast<uint8_t*>(frame.data()), body.size());
    frame += body;
    return write_all(frame.data(), frame.size(), written);
}

quorvin_core::Expected<> Socket::writev_all(std::vector<iovec>& iov) {
    return quorvin_utils::io::writev_all(fd(), iov);
}

quorvin_core::Expected<> Socket::read_exact(void* out, size_t size) {
    return quorvin_utils::io::read_exact(fd(), out, size);
}

bool Socket::peer_gone() {
    for (;;) {
        // POLLRDHUP must be asked for explicitly; POLLHUP, POLLERR and POLLNVAL are reported
        // regardless.
        pollfd p{fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;  // reset, or both sides shut
        // No answer from the lookup counts as gone, so the peer is kept only when its socket is
        // known to be open.
        if (p.revents & POLLRDHUP) return !local_peer_open(fd()).value_or(false);
        // Whatever the client sent is read and thrown away, so this suits only links whose
        // incoming bytes mean nothing. The loop then polls again, since an end of stream may be
        // queued behind them.
        char scratch[512];
        ssize_t n = ::recv(fd(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return !local_peer_open(fd()).value_or(false);
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

namespace {

// One socket's entry in the kernel's socket table, looked up by its addresses (sock_diag).
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

}  // namespace

// True while a process still holds the peer's socket, false once it is closed, nothing when that
// cannot be told. It needs IPv4 and a peer on the same machine, in the same network namespace.
std::optional<bool> local_peer_open(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t a = sizeof ours, b = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || ours.ss_family != AF_INET ||
        theirs.ss_family != AF_INET) {
        return std::nullopt;
    }
    const auto& local = reinterpret_cast<const sockaddr_in&>(ours);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(theirs);
    quorvin_utils::io::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return std::nullopt;
    // At most 100 ms for the kernel's answer, so a missing reply cannot block the caller.
    timeval wait{0, 100'000};
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    DiagRequest req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.request.sdiag_family = AF_INET;
    req.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is matched, because a half-closed or closing socket is no longer in the
    // established state.
    req.request.idiag_states = ~0u;
    // The peer's socket: its own address is our remote one.
    req.request.id.idiag_sport = peer.sin_port;
    // With our end on port 9001 and the client on 40000, the lookup asks for source 40000 and
    // destination 9001.
    req.request.id.idiag_dport = local.sin_port;
    req.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    req.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    req.request.id.idiag_cookie[0] = req.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(nl.get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return std::nullopt;
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<size_t>(n))) return std::nullopt;
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error == -ENOENT) return false;  // no such socket left
        return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    // A socket that its owner closed lingers without a file (inode 0) until its connection ends.
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode != 0;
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
    // Ownership passes to the member only after bind and listen have both succeeded.
    socket_ = std::move(s);
}

quorvin_core::Expected<Socket> Listener::accept() {
    for (;;) {
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        // Saved at once, because usleep below may overwrite errno before the error text is made.
        int e = errno;
        if (e == EINTR) continue;
        // Out of descriptors or memory: give the system a moment instead of spinning.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ::usleep(10000);
        return quorvin_core::failure(quorvin_core::os_error_text(e));
    }
}

}  // namespace quorvin_unity::tcp
