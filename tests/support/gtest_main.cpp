// GoogleTest entry point for test binaries that leave worker threads running: the process
// ends with _Exit so no static destructor runs under a thread that still uses it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
