// halvo: the kiosk controller's entry point.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "halvo/app.hpp"
#include "halvo/check.hpp"
#include "halvo/startup.hpp"
#include "quorvin_config/config.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_core/build_info.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: halvo [--check | --version | --help]\n"
    "\n"
    "The controller of a camera-driven photo kiosk. With no option it reads halvo.toml (and\n"
    "quorvin.toml, if present) from the working directory or beside the executable and runs\n"
    "the kiosk until a worker fails (status 1).\n"
    "\n"
    "  --check    read and validate both configuration files as start-up does, print the\n"
    "             resolved settings (secrets hidden) and every problem found; exit 0 when\n"
    "             the configuration is valid, 1 otherwise\n"
    "  --version  print the version and the source revision, and exit\n"
    "  --help     print this help and exit\n";

// The soft limit on open files up to the hard one (at most 65536): systemd's soft default of
// 1,024 leaves little beside a crowd at the live view. The view keeps a reserve free in any case.
void raise_descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    rlim_t wanted = std::min<rlim_t>(files.rlim_max, 65536);
    if (files.rlim_cur >= wanted) return;
    files.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return halvo::check::run(std::cout);
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("halvo %s (revision %s)\n", quorvin_core::build::version(), quorvin_core::build::revision());
            return 0;
        }
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "halvo: unknown option '%s'\n\n%s", argv[1], USAGE);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    quorvin_core::log::init();
    // A stop (SIGTERM, SIGINT, a worker's failure) says what it loses.
    quorvin_core::report_at_exit(quorvin_networking::webapi::report_memory_only_at_stop);
    quorvin_core::report_at_termination();
    halvo::Config config;
    try {
        config = halvo::startup::init();
        quorvin_config::config::CONFIG();  // quorvin.toml: a bad one stops the start here
    } catch (const std::exception& e) {
        halvo::startup::fatal(e);
    }
    halvo::run(std::move(config));
}
