// Test program for the supervisor: runs a scenario named on the command line.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorvin_core/error.hpp"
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

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    Supervisor s;
    if (mode == "fail-first") {
        s.add("unity_screenshot_taker", Failing(0));
        s.add("second", Idle());
        s.add("third", Idle());
    } else if (mode == "fail-two") {
        // Equal delays make both workers end at nearly the same moment, so their watchers compete
        // for the exit.
        s.add("one", Failing(50));
        s.add("two", Failing(50));
    }
    // Another mode, such as "empty", adds no workers, and then run() returns and the line below is
    // printed. With workers it does not return.
    std::move(s).run();
    std::fprintf(stderr, "run returned\n");
    return 0;
}
