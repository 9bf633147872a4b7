// The uploader: delivers the outbox strictly one record at a time, in the order the records
// were made (outbox.hpp says which wait and which are dropped). A service that does not
// answer is tried again after 5 s, doubling to 5 minutes (logged when it starts and when it
// stops). Records that are not kept on disk (e-mails, upload finishes) come through the
// direct queue and are sent in their turn, once everything before them is delivered.
// Delivered photos older than the retention period are deleted, at most once an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "quorvin_core/mutex.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_networking/outbox.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking::webapi {

// What the tracker hands the uploader besides the outbox: records that are sent once,
// in their turn (e-mails, upload finishes), each with its place in the delivery order.
class DirectQueue {
public:
    void push(uint64_t seq, Track record);
    // The place of the oldest record, if any.
    std::optional<uint64_t> front() const;
    std::optional<Track> pop();

private:
    mutable quorvin_core::Mutex mutex_;
    std::deque<std::pair<uint64_t, Track>> records_ GUARDED_BY(mutex_);
};

// The longest a request may wait for an answer after slow answers doubled the stall limit.
inline constexpr std::chrono::seconds MAX_STALL{300};

// Delivers the outbox and the direct records, one at a time, in the order they were made.
class Uploader : public quorvin_core::Worker {
public:
    Uploader(Settings settings, std::shared_ptr<outbox::Outbox> box, std::shared_ptr<DirectQueue> direct)
        : settings_(std::move(settings)), outbox_(std::move(box)), direct_(std::move(direct)), stall_(settings_.stall) {}
    [[noreturn]] void run() override;

private:
    // Delivers the next due entry or direct record, waiting up to a second for one.
    void step(const WebApi& api);
    void deliver(const WebApi& api, const outbox::Entry& entry);
    // Deletes the delivered photos older than the retention period, at most once an hour.
    void apply_retention();
    Settings settings_;
    std::shared_ptr<outbox::Outbox> outbox_;
    std::shared_ptr<DirectQueue> direct_;
    std::optional<std::chrono::steady_clock::time_point> down_since_;
    // How long a delivery may go without progress: the setting's, doubled each time a request
    // was given up for it (up to MAX_STALL), so a service that answers late is still heard;
    // halved back towards the setting by answers that come in a quarter of it.
    std::chrono::seconds stall_;
    std::chrono::steady_clock::time_point next_retention_{};
};

// Performs one record with `api` at once, logging failures (no outbox, no retry).
void perform(const WebApi& api, Track record);

}  // namespace quorvin_networking::webapi
