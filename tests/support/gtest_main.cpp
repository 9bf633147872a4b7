// GoogleTest entry point for test binaries that leave worker threads running: the process
// ends with _Exit so no static destructor runs under a thread that still uses it.
#include <gtest/gtest.h>

#include <csignal>

#include "quorvin_core/exit.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    quorvin_core::exit_now(RUN_ALL_TESTS());
}
