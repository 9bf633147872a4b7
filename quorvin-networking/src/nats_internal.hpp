// Inside the NATS worker: the log target and the subscriptions' loops, shared by the
// worker's files.
#pragma once

#include <nats/nats.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quorvin_core/log.hpp"
#include "quorvin_networking/quorvin_nats.hpp"

namespace quorvin_networking::quorvin_nats::detail {

inline std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("quorvin_networking::quorvin_nats"); }

// Runs a subscription's task: whatever escapes it is logged (and counts as its end), never
// the end of the process. True when the task ended; false when it was off by choice.
bool guarded(const char* name, const std::function<bool()>& task);

// Discovery: answers every message on "quorvin" with the kiosk's identity on
// "quorvin.register". True when the subscription ended.
bool subscribe_quorvin(natsConnection* nc, std::vector<std::filesystem::path> id_files);

// Remote requests on "quorvin.<machine id>", one at a time. True when the subscription
// ended; false at once when the machine identifier cannot be read (requests are off).
bool subscribe_hostname(std::shared_ptr<SharedFrameInput> frame, natsConnection* nc,
                        std::optional<quorvin_core::Sender<Json>> app, uint32_t instance,
                        std::vector<std::filesystem::path> id_files, const StatusReport& report);

}  // namespace quorvin_networking::quorvin_nats::detail
