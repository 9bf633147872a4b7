// The heartbeat worker: tells the web service every period that the kiosk lives; failures
// are logged when they start and when they stop, with their count.
#pragma once

#include <chrono>
#include <optional>

#include "quorvin_core/worker.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking::webapi {

// Tells the web service every `period` (plus the request's duration) that the kiosk lives.
class Heartbeat : public quorvin_core::Worker {
public:
    explicit Heartbeat(std::chrono::milliseconds period = std::chrono::seconds(10),
                       std::optional<Settings> settings = std::nullopt)
        : period_(period), settings_(std::move(settings)) {}
    [[noreturn]] void run() override;

private:
    std::chrono::milliseconds period_;
    std::optional<Settings> settings_;
};

}  // namespace quorvin_networking::webapi
