// Supervisor: owns named workers, starts each on a named thread and ends the process with
// status 1 as soon as any of them ends.
//
// Build it on one thread (add, add_group), then call run(), usually on a thread of its
// own. There is no orderly shutdown and no restart: bringing the kiosk back is left to the
// service manager.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvin_core/worker.hpp"

namespace quorvin_core {

class Supervisor;

// Something that adds one or more workers to a supervisor; consumed by the call.
class WorkerGroup {
public:
    virtual ~WorkerGroup() = default;
    virtual void add_to_supervisor(Supervisor& supervisor) && = 0;
};

class Supervisor {
public:
    Supervisor() = default;
    Supervisor(Supervisor&&) = default;
    Supervisor& operator=(Supervisor&&) = default;

    // `name` names the worker in log lines and is its thread's name (first 15 bytes).
    void add(std::string name, std::unique_ptr<Worker> worker);

    template <typename W>
    requires std::is_base_of_v<Worker, std::remove_cvref_t<W>> &&
        (!std::is_lvalue_reference_v<W>)void add(std::string name, W&& worker) {
        add(std::move(name), std::make_unique<std::remove_cvref_t<W>>(std::move(worker)));
    }

    template <typename G>
    requires std::is_base_of_v<WorkerGroup, std::remove_cvref_t<G>>
    void add_group(G&& group) { std::move(group).add_to_supervisor(*this); }

    size_t size() const { return entries_.size(); }
    const std::string& name_at(size_t i) const { return entries_[i].first; }

    // Starts every worker, then watches them. Returns at once when there are none;
    // otherwise it never returns: the first worker thread that ends ends the process.
    void run() &&;

private:
    std::vector<std::pair<std::string, std::unique_ptr<Worker>>> entries_;
};

// The OS thread name for a worker name: its first 15 bytes (the kernel's limit).
std::string os_thread_name(const std::string& name);

}  // namespace quorvin_core
