// Test program for the supervisor: runs a scenario named on the command line.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/spawn.hpp"
#include "quorvin_core/supervisor.hpp"

using namespace quorvin_core;

// Never ends, so when the process exits, another worker caused it.
struct Idle : Worker {
    [[noreturn]] void run() override {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

struct Failing : Worker {
    int delay_ms;
    explicit Failing(int d) : delay_ms(d) {}
    [[noreturn]] void run() override {
        // Linux thread names take at most 16 bytes with the terminator, so 32 is ample.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::fprintf(stderr, "os thread name: %s\n", name);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        try {
            throw std::runtime_error("disk on fire");
        } catch (...) {
            // Called inside the handler so that the first exception becomes the cause: the long
            // form reads "boom: disk on fire".
            fail("boom");
        }
    }
};

// Reads a child's output until it ends, and fails then, as the detector's reader does.
struct ChildReader : Worker {
    int fd;
    explicit ChildReader(int f) : fd(f) {}
    [[noreturn]] void run() override {
        char c;
        while (::read(fd, &c, 1) > 0) {}
        fail("the child ended");
    }
};

// Blocks kept for the life of the process, as libraries keep theirs; the leak check of a
// sanitizer build looks their origins up against its suppressions, which takes it as long
// as a kiosk's check takes.
extern "C" const char* __lsan_default_suppressions() { return "leak:keep_blocks_for_ever\n"; }
__attribute__((noinline)) void keep_blocks_for_ever() {
    for (int i = 0; i < 200; ++i) {
        volatile int* p = new int[4]{i};
        p = nullptr;
    }
}

// Ends the process on purpose with status 0, as Escape in the debug window does.
struct Ender : Worker {
    [[noreturn]] void run() override {
        keep_blocks_for_ever();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        exit_now(0);
    }
};

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    Supervisor s;
    if (mode == "fail-first") {
        s.add("unity_screenshot_taker", Failing(0));
        s.add("second", Idle());
        s.add("third", Idle());
    } else if (mode == "fail-two") {
        s.add("one", Failing(50));
        s.add("two", Failing(50));
    } else if (mode == "end-kills-child") {
        // On one processor the failing worker is woken while the end is on its way.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        int fds[2];
        if (::pipe(fds) != 0) return 3;
        pid_t pid = 0;
        if (spawn_clean({"sleep", "60"}, pid, {-1, fds[1]}) != 0) return 3;
        ::close(fds[1]);
        kill_at_exit(pid);
        s.add("child_reader", ChildReader(fds[0]));
        s.add("ender", Ender());
    }
    std::move(s).run();
    std::fprintf(stderr, "run returned\n");
    return 0;
}
