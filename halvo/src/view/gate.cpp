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
#include <cctype>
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
    // False when the queue is full (the connection stays the caller's).
    bool offer(Arrived& connection) {
        {
            quorvin_core::MutexLock lock(mutex_);
            if (ready_.size() >= queue_) return false;
            ready_.push_back(std::move(connection));
        }
        changed_.notify_one();
        return true;
    }

private:
    void work() {
        for (;;) {
            Arrived connection;
            {
                quorvin_core::MutexLock lock(mutex_);
                while (ready_.empty()) changed_.wait(mutex_);
                connection = std::move(ready_.front());
                ready_.pop_front();
            }
            try {
                serve_(connection);
            } catch (const std::exception& e) {
                logger()->warn("Live view: a request failed: {}", quorvin_core::long_form(e));
            }
            if (connection.ssl) SSL_free(connection.ssl);
            ::shutdown(connection.fd, SHUT_RDWR);
            ::close(connection.fd);
            GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    size_t queue_;
    Serve serve_;
    quorvin_core::Mutex mutex_;
    quorvin_core::CondVar changed_;
    std::deque<Arrived> ready_ GUARDED_BY(mutex_);
};

// What is said to a connection before it is closed, without waiting for room (a small
// answer fits in any socket's buffer).
void say_and_close(int fd, SSL* ssl, std::string_view text) {
    if (ssl) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        SSL_free(ssl);
        ERR_clear_error();
    } else {
        (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd, SHUT_WR);
    close(fd);
}

constexpr std::string_view TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Content-Length: 41\r\n\r\nThe request's head is larger than 16 KiB.\n";
constexpr std::string_view USE_HTTPS =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Content-Length: 56\r\n\r\nThis kiosk's live view speaks HTTPS only: use https://.\n";

// The connections that wait for their head, oldest first: each is read (and over TLS its
// handshake made) here, without a thread, until its request head is complete, within one
// deadline for the whole. A connection whose head is complete goes to the handlers with what
// was read of it, whenever that is seen: at accept (the head came with the connection),
// when it arrives, or when the connection would be dropped to make room.
class Waiting {
public:
    Waiting(int epoll, Limits limits, Handlers& handlers, ssl_ctx_st* tls)
        : epoll_(epoll), limits_(limits), handlers_(handlers), tls_(tls), chunk_(std::min<size_t>(limits.head_bytes, 4096)) {}

    void add(int fd) {
        if (conns_.size() >= limits_.waiting) drop_oldest();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            return;
        }
        auto deadline = Clock::now() + limits_.head_deadline;
        Conn c;
        c.deadline = deadline;
        conns_[fd] = std::move(c);
        order_.emplace_back(fd, deadline);
        GATE_STATS().open.fetch_add(1, std::memory_order_relaxed);
        arrived(fd, 0);
    }

    // Something arrived on `fd` (or it has room to write): the handshake goes on, what came
    // is read; a complete head is handed over, a connection gone before its head is closed.
    // True when `fd` left the waiting set.
    bool arrived(int fd, uint32_t events) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return false;
        Conn& c = it->second;
        Step step = tls_ ? tls_step(fd, c) : plain_step(fd, c);
        if (step == Step::Wait && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) step = Step::Gone;
        switch (step) {
            case Step::Wait:
                return false;
            case Step::Complete: {
                Arrived a{fd, c.ssl, std::move(c.buffer)};
                c.ssl = nullptr;
                forget(fd);
                hand_over(a);
                return true;
            }
            case Step::TooLarge:
                GATE_STATS().too_large.fetch_add(1, std::memory_order_relaxed);
                finish(fd, TOO_LARGE);
                return true;
            case Step::NotTls:
                GATE_STATS().not_tls.fetch_add(1, std::memory_order_relaxed);
                finish(fd, USE_HTTPS, false);
                return true;
            case Step::HandshakeFailed:
                GATE_STATS().handshake.fetch_add(1, std::memory_order_relaxed);
                close_waiting(fd);
                return true;
            case Step::Gone:
                close_waiting(fd);
                return true;
        }
        return false;
    }

    // Drops the connections past their deadline; the time until the next one's, in ms (-1: none).
    int expire() {
        auto now = Clock::now();
        while (!order_.empty()) {
            auto [fd, deadline] = order_.front();
            auto it = conns_.find(fd);
            if (it == conns_.end() || it->second.deadline != deadline) {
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
            if (!conns_.count(fd)) continue;
            if (arrived(fd, 0)) return true;
            close_waiting(fd);
            GATE_STATS().crowded.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

private:
    struct Conn {
        Clock::time_point deadline;
        SSL* ssl = nullptr;
        bool handshaken = false;
        std::string buffer;  // what was read of the request
    };
    enum class Step { Wait, Complete, TooLarge, NotTls, HandshakeFailed, Gone };

    // The head ends in what was read (the search starts where the last one stopped).
    static bool head_ends(const std::string& buffer, size_t before) {
        size_t from = before >= 3 ? before - 3 : 0;
        return buffer.find("\r\n\r\n", from) != std::string::npos;
    }

    Step plain_step(int fd, Conn& c) {
        for (;;) {
            const size_t before = c.buffer.size();
            if (before >= limits_.head_bytes) return Step::TooLarge;
            const size_t room = std::min(chunk_, limits_.head_bytes - before);
            c.buffer.resize(before + room);
            ssize_t n = recv(fd, c.buffer.data() + before, room, 0);
            c.buffer.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                if (head_ends(c.buffer, before)) return Step::Complete;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Step::Wait;
            return Step::Gone;
        }
    }

    Step tls_step(int fd, Conn& c) {
        if (!c.ssl) {
            // Plain HTTP on the HTTPS port is told so, not left to a handshake that fails.
            unsigned char first = 0;
            ssize_t n = recv(fd, &first, 1, MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Step::Wait;
            if (n <= 0) return Step::Gone;
            if (first != 0x16) return std::isupper(first) ? Step::NotTls : Step::HandshakeFailed;
            c.ssl = SSL_new(tls_);
            if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) {
                ERR_clear_error();
                return Step::HandshakeFailed;
            }
            SSL_set_accept_state(c.ssl);
        }
        if (!c.handshaken) {
            int r = SSL_do_handshake(c.ssl);
            if (r != 1) {
                int err = SSL_get_error(c.ssl, r);
                ERR_clear_error();
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Step::Wait;
                return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ? Step::Gone : Step::HandshakeFailed;
            }
            c.handshaken = true;
        }
        for (;;) {
            const size_t before = c.buffer.size();
            if (before >= limits_.head_bytes) return Step::TooLarge;
            const size_t room = std::min(chunk_, limits_.head_bytes - before);
            c.buffer.resize(before + room);
            int r = SSL_read(c.ssl, c.buffer.data() + before, static_cast<int>(room));
            c.buffer.resize(before + static_cast<size_t>(std::max(r, 0)));
            if (r > 0) {
                if (head_ends(c.buffer, before)) return Step::Complete;
                continue;
            }
            int err = SSL_get_error(c.ssl, r);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Step::Wait;
            return Step::Gone;
        }
    }

    void forget(int fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        auto it = conns_.find(fd);
        if (it != conns_.end() && it->second.ssl) SSL_free(it->second.ssl);
        conns_.erase(fd);
    }
    void close_waiting(int fd) {
        forget(fd);
        close(fd);
        GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
    }
    // Answers `text` (over the connection's TLS when `over_tls`) and closes.
    void finish(int fd, std::string_view text, bool over_tls = true) {
        auto it = conns_.find(fd);
        SSL* ssl = over_tls && it != conns_.end() && it->second.handshaken ? it->second.ssl : nullptr;
        if (ssl) it->second.ssl = nullptr;
        forget(fd);
        say_and_close(fd, ssl, text);
        GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
    }

    // Into the handlers' queue; refused when it is full.
    void hand_over(Arrived& a) {
        if (handlers_.offer(a)) return;
        if (a.ssl) SSL_free(a.ssl);
        close(a.fd);
        GATE_STATS().open.fetch_sub(1, std::memory_order_relaxed);
        GATE_STATS().crowded.fetch_add(1, std::memory_order_relaxed);
    }

    int epoll_;
    Limits limits_;
    Handlers& handlers_;
    ssl_ctx_st* tls_;
    size_t chunk_;
    std::unordered_map<int, Conn> conns_;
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

// What a stream reads ahead: what the gate read of the request, then blocks of up to 4 KiB
// (httplib reads a head one byte at a time; a system call for each would let a flood of
// long heads burn the CPU).
class ReadAhead {
public:
    explicit ReadAhead(std::string read) : buffer_(std::move(read)) {}
    bool has_data() const { return at_ < buffer_.size(); }
    // Copies what is buffered; refills it with `fill` (a read of up to `size` bytes into the
    // pointer given) when empty. A large read goes straight to `fill`.
    template <typename Fill>
    ssize_t read(char* ptr, size_t size, Fill fill) {
        if (!has_data()) {
            if (size >= BLOCK) return fill(ptr, size);
            buffer_.resize(BLOCK);
            at_ = 0;
            ssize_t n = fill(buffer_.data(), BLOCK);
            buffer_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n <= 0) return n;
        }
        size_t n = std::min(size, buffer_.size() - at_);
        std::memcpy(ptr, buffer_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    static constexpr size_t BLOCK = 4096;
    std::string buffer_;
    size_t at_ = 0;
};

// A connection as httplib reads and writes it: reads until a deadline, writes that wait
// at most `write_time` for room.
class FdStream : public httplib::Stream {
public:
    FdStream(int fd, Clock::time_point read_until, std::chrono::milliseconds write_time, std::string read = {})
        : fd_(fd), read_until_(read_until), write_ms_(static_cast<int>(write_time.count())), ahead_(std::move(read)) {}

    bool is_readable() const override { return ahead_.has_data() || wait(POLLIN, ms_until(read_until_)); }
    bool is_writable() const override { return wait(POLLOUT, write_ms_); }
    ssize_t read(char* ptr, size_t size) override {
        return ahead_.read(ptr, size, [this](char* to, size_t n) -> ssize_t {
            if (!wait(POLLIN, ms_until(read_until_))) return -1;
            return recv(fd_, to, n, 0);
        });
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
        return n < 0 && errno == EAGAIN ? 0 : n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    bool wait(short what, int ms) const {
        pollfd p{fd_, what, 0};
        int n;
        do n = poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && (p.revents & what) && !(p.revents & (POLLERR | POLLNVAL));
    }

private:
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
    ReadAhead ahead_;
};

// A TLS connection (its handshake made by the gate) as httplib reads and writes it, with the
// same deadlines as FdStream.
class TlsStream : public httplib::Stream {
public:
    TlsStream(int fd, SSL* ssl, Clock::time_point read_until, std::chrono::milliseconds write_time, std::string read)
        : plain_(fd, read_until, write_time), fd_(fd), ssl_(ssl), read_until_(read_until), write_time_(write_time),
          ahead_(std::move(read)) {}

    bool is_readable() const override {
        return ahead_.has_data() || SSL_pending(ssl_) > 0 || plain_.is_readable();
    }
    bool is_writable() const override { return plain_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        return ahead_.read(ptr, size, [this](char* to, size_t n) -> ssize_t {
            for (;;) {
                int r = SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, INT_MAX)));
                if (r > 0) return r;
                int err = SSL_get_error(ssl_, r);
                if (err == SSL_ERROR_ZERO_RETURN) return 0;
                if (!wait_for(err, read_until_)) return -1;
            }
        });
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
        return plain_.wait(what, ms_until(until));
    }

    FdStream plain_;
    int fd_;
    SSL* ssl_;
    Clock::time_point read_until_;
    std::chrono::milliseconds write_time_;
    ReadAhead ahead_;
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

void run(int listener, Limits limits, Serve serve, ssl_ctx_st* tls) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) quorvin_core::fail("The live view cannot wait for connections: " + os_error_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev) != 0)
        quorvin_core::fail("The live view cannot wait for connections: " + os_error_text(errno));
    auto handlers = Handlers::start(limits.handlers, limits.ready, std::move(serve));
    Waiting waiting(epoll, limits, *handlers, tls);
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

void serve(httplib::Server& server, Arrived& connection, std::chrono::milliseconds read_time,
           std::chrono::milliseconds write_time) {
    const auto read_until = Clock::now() + read_time;
    if (!connection.ssl) {
        FdStream stream(connection.fd, read_until, write_time, std::move(connection.read));
        process_one(server, &Answering::process_request, stream);
        return;
    }
    TlsStream stream(connection.fd, connection.ssl, read_until, write_time, std::move(connection.read));
    process_one(server, &Answering::process_request, stream);
    SSL_shutdown(connection.ssl);  // a close notify, without waiting for the answer
    ERR_clear_error();             // this thread's queue stays empty for the next connection
}

}  // namespace halvo::gate
