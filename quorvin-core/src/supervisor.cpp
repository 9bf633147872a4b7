// Supervisor: one named thread per worker, one watcher per thread, exit(1) on the first end.
#include "quorvin_core/supervisor.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/log.hpp"

namespace quorvin_core {

namespace {
constexpr const char* TARGET = "quorvin_core::supervisor";

std::atomic_flag exiting = ATOMIC_FLAG_INIT;

[[noreturn]] void terminate_process(const std::string& name) {
    // Two workers may end at the same moment: only the first watcher logs and exits.
    if (exiting.test_and_set()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    log::get(TARGET)->error("Worker '{}' thread exited. Terminating process", name.empty() ? "unnamed" : name);
    exit_now(1);
}
}  // namespace

std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

void Supervisor::add(std::string name, std::unique_ptr<Worker> worker) {
    entries_.emplace_back(std::move(name), std::move(worker));
}

void Supervisor::run() && {
    if (entries_.empty()) return;
    auto logger = log::get(TARGET);
    std::vector<std::pair<const std::string*, std::thread>> threads;
    threads.reserve(entries_.size());
    for (auto& [name, worker] : entries_) {
        logger->info("Start worker '{}' thread", name);
        try {
            // The supervisor keeps owning the worker: a worker that failed is not destroyed,
            // so its links stay intact and no consumer fails in its wake before the exit.
            // Names stay in place: entries_ does not change while the workers run.
            Worker* w = worker.get();
            const std::string* n = &name;
            threads.emplace_back(n, std::thread([w, n] {
                                     pthread_setname_np(pthread_self(), os_thread_name(*n).c_str());
                                     try {
                                         w->run();
                                     } catch (const std::exception& e) {
                                         log::fatal_to_stderr("thread '" + *n + "' failed: " + long_form(e));
                                     } catch (...) {
                                         log::fatal_to_stderr("thread '" + *n + "' failed: unknown error");
                                     }
                                 }));
        } catch (const std::system_error& e) {
            // The workers already started would run unwatched; end the process instead.
            logger->error("Cannot start worker '{}' thread: {}", name, e.what());
            exit_now(1);
        }
    }
    std::vector<std::thread> watchers;
    watchers.reserve(threads.size());
    for (auto& [name, thread] : threads) {
        const std::string* n = name;
        std::thread* t = &thread;
        watchers.emplace_back([n, t] {
            t->join();
            terminate_process(*n);
        });
    }
    for (auto& w : watchers) w.join();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quorvin_core
