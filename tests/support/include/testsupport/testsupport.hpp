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
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace testsupport
