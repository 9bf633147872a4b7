// The workers that carry the kiosk's traffic to the web service.
//
//   tracker    takes Track records from the process-wide channel and stores them: photos
//              are composed and written to the outbox with their upload fields, tracking
//              events are written there too. It never waits for the web service, so a
//              record never waits in memory behind a slow upload. When the disk refuses a
//              write, the record is kept in memory (up to MEMORY_BUDGET bytes: tracking
//              events are dropped first, a photo only as a last resort) and written later.
//   uploader   delivers the outbox strictly one record at a time, in the order the records
//              were made (outbox.hpp says which wait and which are dropped). A service that
//              does not answer is tried again after 5 s, doubling to 5 minutes (logged when
//              it starts and stops). E-mail records, which are not kept on disk, are sent in
//              their turn, once everything before them is delivered.
//   heartbeat  tells the service every period that the kiosk lives; failures are logged
//              when they start and when they stop, with their count.
//
// With instance 0 nothing is stored and nothing is sent.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "quorvin_core/channel.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_networking/outbox.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking::webapi {

// Bytes of records kept in memory while the disk refuses them (a photo counts its JPEG, an
// event its text and RECORD_OVERHEAD). Beyond it the oldest tracking event is dropped; the
// oldest photo only when no event is left.
inline constexpr size_t MEMORY_BUDGET = size_t{256} << 20;
inline constexpr size_t RECORD_OVERHEAD = 256;
// How often records kept in memory are offered to the disk again.
inline constexpr std::chrono::seconds RETRY_WRITE{5};

// What the tracker hands the uploader besides the outbox: records that are sent once,
// in their turn (e-mails, upload finishes), each with its place in the delivery order.
class DirectQueue {
public:
    void push(uint64_t seq, Track record);
    // The place of the oldest record, if any.
    std::optional<uint64_t> front() const;
    std::optional<Track> pop();

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<uint64_t, Track>> records_;
};

// Takes Track records from the process-wide channel and stores them in the outbox.
class Tracker : public quorvin_core::Worker {
public:
    // The tracker, or nothing when the channel was created before. With an instance other
    // than 0 it opens the outbox in the photo folder (throws naming the folder when it
    // cannot be created).
    static std::optional<Tracker> init(std::optional<Settings> settings = std::nullopt);
    // The outbox the tracker fills (nothing with instance 0), for the uploader.
    std::shared_ptr<outbox::Outbox> outbox() const { return outbox_; }
    std::shared_ptr<DirectQueue> direct() const { return direct_; }
    const Settings& settings() const { return settings_; }
    [[noreturn]] void run() override;

private:
    struct Pending {
        std::variant<outbox::Event, std::pair<std::string, outbox::Photo>> what;  // an event, or (jpeg, photo)
        size_t bytes() const;
        bool is_photo() const { return what.index() == 1; }
    };
    Tracker(quorvin_core::Receiver<Track> r, Settings s, std::shared_ptr<outbox::Outbox> box)
        : records_(std::move(r)), settings_(std::move(s)), outbox_(std::move(box)) {}
    void take(Track record);
    // Writes one record to the outbox; throws when the disk refuses it.
    void write(const Pending& p);
    void keep(Pending p);
    // Makes room in memory for `bytes` more: events go first, then the oldest photos.
    void make_room(size_t bytes);
    void flush();

    quorvin_core::Receiver<Track> records_;
    Settings settings_;
    std::shared_ptr<outbox::Outbox> outbox_;
    std::shared_ptr<DirectQueue> direct_ = std::make_shared<DirectQueue>();
    std::deque<Pending> in_memory_;
    size_t in_memory_bytes_ = 0;
};

// Delivers the outbox and the direct records, one at a time, in the order they were made.
class Uploader : public quorvin_core::Worker {
public:
    Uploader(Settings settings, std::shared_ptr<outbox::Outbox> box, std::shared_ptr<DirectQueue> direct)
        : settings_(std::move(settings)), outbox_(std::move(box)), direct_(std::move(direct)) {}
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
    std::chrono::steady_clock::time_point next_retention_{};
};

// A new sender of the process-wide Track channel. Fails when no tracker exists yet.
quorvin_core::Sender<Track> get_track_channel();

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
