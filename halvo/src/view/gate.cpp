// The live view's front door: accept, wait for request heads without threads, hand over.
#include "halvo/view/gate.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"

namespace halvo::gate {

using Clock = std::chrono::steady_clock;
using quorvin_core::os_error_text;

namespace {

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("halvo::view"); }

int ms_until(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

// Complete requests and the threads that answer them.
class Handlers {
public:
    Handlers(size_t queue, Serve serve) : queue_(queue), serve_(std::move(serve)) {}
    // Starts the threads; each keeps the handlers alive, for as long as the process runs.
    static std::shared_ptr<Handlers> start(size_t threads, size_t queue, Serve serve) {
        auto handlers = std::make_shared<Handlers>(queue, std::move(serve));
        for (size_t i = 0; i < threads; ++i) std::thread([handlers] { handlers->work(); }).detach();
        return handlers;
    }
    // False when the queue is full (the connection is the caller's to close).
    bool offer(int fd) {
        {
            quorvin_core::MutexLock lock(mutex_);
            if (ready_.size() >= queue_) return false;
            ready_.push_back(fd);
        }
        changed_.notify_one();
        return true;
    }

private:
    void work() {
        for (;;) {
            int fd;
            {
                quorvin_core::MutexLock lock(mutex_);
                while (ready_.empty()) changed_.wait(mutex_);
                fd = ready_.front();
                ready_.pop_front();
            }
            try {
                serve_(fd);
            } catch (const std::exception& e) {
                logger()->warn("Live view: a request failed: {}", quorvin_core::long_form(e));
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    size_t queue_;
    Serve serve_;
    quorvin_core::Mutex mutex_;
    quorvin_core::CondVar changed_;
    std::deque<int> ready_ GUARDED_BY(mutex_);
};

// The connections that wait for their head, oldest first. A connection whose head is
// complete goes to the handlers, whenever that is seen: at accept (the head came with the
// connection), when it arrives, or when the connection would be dropped to make room.
class Waiting {
public:
    Waiting(int epoll, Limits limits, Handlers& handlers)
        : epoll_(epoll), limits_(limits), handlers_(handlers), peek_(limits.head_bytes) {}

    void add(int fd) {
        if (by_fd_.size() >= limits_.waiting) drop_oldest();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            return;
        }
        auto deadline = Clock::now() + limits_.head_deadline;
        by_fd_[fd] = deadline;
        order_.emplace_back(fd, deadline);
        GATE_STATS().open.fetch_add(1, std::memory_order_relaxed);
        arrived(fd, 0);
    }

    // Something arrived on `fd`: a complete head is handed over, a connection gone before
    // its head is closed. True when `fd` left the waiting set.
    bool arrived(int fd, uint32_t events) {
        if (!by_fd_.count(fd)) return false;
        ssize_t n = recv(fd, peek_.data(), peek_.size(), MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        bool complete = n > 0 && (static_cast<size_t>(n) == peek_.size() ||
                                  (limits_.tls ? first_record(static_cast<size_t>(n))
                                               : memmem(peek_.data(), static_cast<size_t>(n), "\r\n\r\n", 4) != nullptr));
        if (complete) {
            forget(fd);
            hand_over(fd);
        } else if (n <= 0 || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            close_waiting(fd);  // gone before its head
        } else {
            return false;
        }
        return true;
    }

    // Drops the connections past their deadline; the time until the next one's, in ms (-1: none).
    int expire() {
        auto now = Clock::now();
        while (!order_.empty()) {
            auto [fd, deadline] = order_.front();
            auto it = by_fd_.find(fd);
            if (it == by_fd_.end() || it->second != deadline) {
                order_.pop_front();  // handed over or closed already
                continue;
            }
            if (deadline > now) return ms_until(deadline) + 1;
            if (!arrived(fd, 0)) {
                close_waiting(fd);
                GATE_STATS().slow.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return -1;
    }

    // Makes room: the oldest waiting connection leaves, handed over if its head came
    // meanwhile, else closed. False when none waits.
    bool drop_oldest() {
        expire();
        while (!order_.empty()) {
            int fd = order_.front().first;
            order_.pop_front();
            if (!by_fd_.count(fd)) continue;
            if (arrived(fd, 0)) return true;
            close_waiting(fd);
            GATE_STATS().crowded.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

private:
    // The first TLS record (5 bytes of header, then as many as it says) has arrived, or
    // what came is no TLS at all (the handshake will refuse it at once).
    bool first_record(size_t n) const {
        if (n < 5) return false;
        auto byte = [&](size_t i) { return static_cast<unsigned char>(peek_[i]); };
        if (byte(0) != 0x16) return true;
        return n >= 5 + ((size_t{byte(3)} << 8) | byte(4));
    }
    void forget(int fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        by_fd_.erase(fd);
    }
    void close_waiting(int fd) {
        forget(fd);
        close(fd);
        GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
    }

    // Into the handlers' queue; refused when it is full.
    void hand_over(int fd) {
        if (handlers_.offer(fd)) return;
        close(fd);
        GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
        GATE_STATS().crowded.fetch_add(1, std::memory_order_relaxed);
    }

    int epoll_;
    Limits limits_;
    Handlers& handlers_;
    std::vector<char> peek_;
    std::unordered_map<int, Clock::time_point> by_fd_;
    std::deque<std::pair<int, Clock::time_point>> order_;
};

// Accepts the connections the listener holds, a batch at a time, so that the heads of
// those accepted are looked at between batches. False when the process is out of
// descriptors and no waiting connection could make room.
bool accept_all(int listener, Waiting& waiting, bool& warned) {
    for (int batch = 0; batch < 64; ++batch) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            waiting.add(fd);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            if (!std::exchange(warned, true))
                logger()->warn("Live view: cannot accept a connection ({}); the oldest waiting ones make room",
                               os_error_text(err));
            if (!waiting.drop_oldest()) return false;
            continue;
        }
        quorvin_core::fail("The live view cannot accept connections: " + os_error_text(err));
    }
    return true;  // more may wait: the listener is reported again
}

// A connection as httplib reads and writes it: reads until a deadline, writes that wait
// at most `write_time` for room.
class FdStream : public httplib::Stream {
public:
    FdStream(int fd, Clock::time_point read_until, std::chrono::milliseconds write_time)
        : fd_(fd), read_until_(read_until), write_ms_(static_cast<int>(write_time.count())) {}

    bool is_readable() const override { return wait(POLLIN, ms_until(read_until_)); }
    bool is_writable() const override { return wait(POLLOUT, write_ms_); }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        return recv(fd_, ptr, size, 0);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
        return n < 0 && errno == EAGAIN ? 0 : n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    bool wait(short what, int ms) const {
        pollfd p{fd_, what, 0};
        int n;
        do n = poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && (p.revents & what) && !(p.revents & (POLLERR | POLLNVAL));
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        char text[INET6_ADDRSTRLEN] = {};
        ip.clear();
        port = 0;
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        if (a.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto* in = reinterpret_cast<sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            port = ntohs(in->sin6_port);
        }
        ip = text;
    }

    int fd_;
    Clock::time_point read_until_;
    int write_ms_;
};

// A TLS connection as httplib reads and writes it, with the same deadlines as FdStream.
class TlsStream : public httplib::Stream {
public:
    TlsStream(int fd, SSL* ssl, Clock::time_point read_until, std::chrono::milliseconds write_time)
        : plain_(fd, read_until, write_time), fd_(fd), ssl_(ssl), read_until_(read_until), write_time_(write_time) {}

    // The handshake, within the read deadline; false when it fails or takes too long.
    bool handshake() {
        for (;;) {
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!wait_for(SSL_get_error(ssl_, r), read_until_)) return false;
        }
    }
    bool is_readable() const override { return SSL_pending(ssl_) > 0 || plain_.is_readable(); }
    bool is_writable() const override { return plain_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        for (;;) {
            int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
            if (r > 0) return r;
            int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (!wait_for(err, read_until_)) return -1;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        auto until = Clock::now() + write_time_;
        for (;;) {
            int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
            if (r > 0) return r;
            if (!wait_for(SSL_get_error(ssl_, r), until)) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { plain_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { plain_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Waits for what OpenSSL asked for (`err`), until `until`; false for any other error.
    bool wait_for(int err, Clock::time_point until) const {
        short what = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!what) return false;
        pollfd p{fd_, what, 0};
        int n;
        do n = poll(&p, 1, ms_until(until));
        while (n < 0 && errno == EINTR);
        return n > 0 && !(p.revents & (POLLERR | POLLNVAL));
    }

    FdStream plain_;
    int fd_;
    SSL* ssl_;
    Clock::time_point read_until_;
    std::chrono::milliseconds write_time_;
};

// The request handling that httplib runs on each accepted socket, reached for a socket
// that the gate accepted (the server's own accept loop is not used).
struct Answering : httplib::Server {
    using httplib::Server::process_request;
    using httplib::Server::svr_sock_;
};

// One request on the stream, through `process` (Answering::process_request): httplib up to
// 0.13 (Debian 12) asks the stream for the peer's and its own address, later versions
// (Debian 13) take them as arguments.
template <typename Process>
void process_one(httplib::Server& server, Process process, httplib::Stream& stream) {
    bool closed = false;
    if constexpr (std::is_invocable_v<Process, httplib::Server&, httplib::Stream&, bool, bool&, std::nullptr_t>) {
        (server.*process)(stream, true, closed, nullptr);
    } else {
        std::string remote, local;
        int remote_port = 0, local_port = 0;
        stream.get_remote_ip_and_port(remote, remote_port);
        stream.get_local_ip_and_port(local, local_port);
        (server.*process)(stream, remote, remote_port, local, local_port, true, closed, nullptr);
    }
}

}  // namespace

Stats& GATE_STATS() {
    static Stats stats;
    return stats;
}

Limits fitted(Limits base, uint64_t descriptors) {
    uint64_t room = descriptors > DESCRIPTOR_RESERVE ? descriptors - DESCRIPTOR_RESERVE : 0;
    uint64_t others = base.ready + base.handlers + 4;  // the listener, the epoll set, spare
    uint64_t waiting = room > others ? room - others : 0;
    base.waiting = static_cast<size_t>(std::clamp<uint64_t>(waiting, 8, base.waiting));
    return base;
}

int listen_tcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
        quorvin_core::fail(gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) quorvin_core::fail(os_error_text(errno));
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
        int err = errno;
        close(fd);
        quorvin_core::fail(os_error_text(err));
    }
    return fd;
}

void run(int listener, Limits limits, Serve serve) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) quorvin_core::fail("The live view cannot wait for connections: " + os_error_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev) != 0)
        quorvin_core::fail("The live view cannot wait for connections: " + os_error_text(errno));
    auto handlers = Handlers::start(limits.handlers, limits.ready, std::move(serve));
    Waiting waiting(epoll, limits, *handlers);
    bool warned = false;
    std::vector<epoll_event> events(64);
    for (;;) {
        int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waiting.expire());
        if (n < 0 && errno != EINTR)
            quorvin_core::fail("The live view cannot wait for connections: " + os_error_text(errno));
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                if (!accept_all(listener, waiting, warned))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors
            } else {
                waiting.arrived(fd, events[i].events);
            }
        }
    }
}

void attach(httplib::Server& server, int listener) { (server.*(&Answering::svr_sock_)) = listener; }

void serve_http(httplib::Server& server, int fd, std::chrono::milliseconds read_time,
                std::chrono::milliseconds write_time) {
    FdStream stream(fd, Clock::now() + read_time, write_time);
    process_one(server, &Answering::process_request, stream);
}

void serve_https(httplib::Server& server, ssl_ctx_st* tls, int fd, std::chrono::milliseconds read_time,
                 std::chrono::milliseconds write_time) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(tls), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ERR_clear_error();
        return;
    }
    TlsStream stream(fd, ssl.get(), Clock::now() + read_time, write_time);
    if (stream.handshake()) {
        process_one(server, &Answering::process_request, stream);
        SSL_shutdown(ssl.get());  // a close notify, without waiting for the answer
    }
    ERR_clear_error();  // this thread's queue stays empty for the next connection
}

}  // namespace halvo::gate
