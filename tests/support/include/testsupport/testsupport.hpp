// Helpers shared by the unit tests: temporary directories, child processes, free ports.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVO_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVO_TESTS_SANITIZED 1
#endif
#endif
#if HALVO_TESTS_SANITIZED
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with its content at the end of the scope.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/halvo-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name, std::ios::binary) << text;
        return path / name;
    }
};

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A child process with its standard output and error captured together into a pipe.
class Child {
public:
    Child(std::vector<std::string> argv, const fs::path& cwd = fs::current_path(),
          std::map<std::string, std::string> env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd_ = fds[0];
    }
    Child(const Child&) = delete;
    ~Child() {
        if (!exited_) {
            kill(-pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
        if (out_fd_ >= 0) close(out_fd_);
    }

    // Reads what is available within `timeout`; appends it to output().
    void pump(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            pollfd p{out_fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r <= 0) return;
            char buf[4096];
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<size_t>(n));
            if (left.count() == 0) return;
        }
    }

    // Waits until the output contains `text`; false on time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pump(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The exit status (or 128 + signal), or nothing if it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (exited_) return status_;
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pump(std::chrono::milliseconds(100));
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            pump(std::chrono::milliseconds(20));
        }
    }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The first of `count` consecutive TCP ports on 127.0.0.1 that were all free a moment ago. They lie
// below the kernel's ephemeral range (32768 and up), so no outgoing connection of a test running
// beside this one is handed one of them between the check and the bind.
inline int free_port_block(int count) {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> base_of(20000, 32767 - count);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = base_of(pick);
        bool all_free = true;
        for (int p = base; p < base + count && all_free; ++p) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(p));
            all_free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
        }
        if (all_free) return base;
    }
    std::abort();  // 500 random blocks all taken: the machine is not fit for these tests
}

}  // namespace testsupport

namespace testsupport {

// Runs a worker on a detached thread for the rest of the test binary's life. Workers never
// return; a failure is recorded instead of ending the test process.
struct WorkerEnd {
    std::mutex mutex;
    bool ended = false;
    std::string error;
    bool has_ended() {
        std::lock_guard l(mutex);
        return ended;
    }
    std::string message() {
        std::lock_guard l(mutex);
        return error;
    }
};

// Every worker that start_worker ran, kept until the process ends (like a supervised
// worker, whose links must outlive its failure); reachable, so no leak to report.
inline std::vector<std::shared_ptr<void>>& started_workers() {
    static std::vector<std::shared_ptr<void>> all;
    return all;
}

template <typename W>
std::shared_ptr<WorkerEnd> start_worker(W worker) {
    static std::mutex mutex;
    auto end = std::make_shared<WorkerEnd>();
    auto kept = std::make_shared<W>(std::move(worker));
    W* w = kept.get();
    {
        std::lock_guard l(mutex);
        started_workers().push_back(std::move(kept));
    }
    std::thread([w, end] {
        std::string msg;
        try {
            w->run();
        } catch (const std::exception& e) {
            msg = e.what();
            try {
                std::rethrow_if_nested(e);
            } catch (const std::exception& inner) {
                msg += std::string(": ") + inner.what();
            } catch (...) {}
        }
        std::lock_guard l(end->mutex);
        end->ended = true;
        end->error = msg;
    }).detach();
    return end;
}

// Runs a shell command and returns its exit status.
inline int sh(const std::string& command) {
    int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace testsupport

#include <spdlog/sinks/base_sink.h>

#include <sstream>

#include "quorvin_core/log.hpp"

namespace testsupport {

// Collects every log line written while it exists (all targets, at the levels set).
class LogCapture {
public:
    // `directives` (as in SPDLOG_LEVEL) apply while the capture exists.
    explicit LogCapture(const std::string& directives = "") : restore_(!directives.empty()) {
        if (restore_) quorvin_core::log::set_directives(directives);
        sink_ = std::make_shared<StringSink>();
        sink_->set_pattern("%l %n %v");
        quorvin_core::log::add_sink(sink_);
    }
    ~LogCapture() {
        quorvin_core::log::remove_sink(sink_);
        if (restore_) quorvin_core::log::set_directives("");
    }
    // What was logged so far; workers may be writing meanwhile.
    std::string text() { return sink_->contents(); }
    size_t count(const std::string& needle) {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

private:
    // Lines kept in a string, written and read under the sink's own lock.
    class StringSink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string contents() {
            std::lock_guard lock(mutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}

    private:
        std::string text_;
    };
    bool restore_;
    std::shared_ptr<StringSink> sink_;
};

}  // namespace testsupport

#include <arpa/inet.h>

namespace testsupport {

// A client socket on 127.0.0.1:port, connected within `timeout` (retrying), or -1.
inline int connect_loopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads exactly n bytes within `timeout`; false on time-out, error or end of stream.
inline bool recv_exact(int fd, void* out, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto* p = static_cast<uint8_t*>(out);
    auto until = std::chrono::steady_clock::now() + timeout;
    while (n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline void send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A length-prefixed frame: 4-byte little-endian length, then the body.
inline std::string frame_bytes(const std::string& body) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return f + body;
}

// Reads one length-prefixed frame; nothing on time-out or end of stream.
inline std::optional<std::string> read_frame(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    uint8_t len[4];
    if (!recv_exact(fd, len, 4, timeout)) return std::nullopt;
    uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (uint32_t(len[3]) << 24);
    std::string body(n, '\0');
    if (n && !recv_exact(fd, body.data(), n, timeout)) return std::nullopt;
    return body;
}

// True when the peer closed the connection (or reset it) within `timeout`.
inline bool peer_closed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

inline size_t open_fd_count() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Bytes of heap this process has in use: the sanitizer allocator's count in sanitizer
// builds (whose quarantine makes resident memory meaningless), else glibc's.
inline size_t heap_in_use() {
#if HALVO_TESTS_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Polls `pred` every 10 ms until it holds or `timeout` passes.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
