// halvo: the kiosk controller's entry point.
#include <csignal>
#include <thread>

#include "halvo/app.hpp"
#include "halvo/util.hpp"
#include "quorvin_core/log.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    quorvin_core::log::init();
    halvo::Config config;
    try {
        config = halvo::util::init();
    } catch (const std::exception& e) {
        halvo::util::fatal(e);
    }
    halvo::run(std::move(config));
}
