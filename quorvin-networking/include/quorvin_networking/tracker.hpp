// The tracker: takes Track records from the process-wide channel and stores them. Photos
// are composed (photo.hpp) and written to the outbox (outbox.hpp) with their upload fields;
// tracking events are written there too; e-mails and upload finishes, which are not kept on
// disk, go to the uploader's direct queue (uploader.hpp) with their place in the order. The
// tracker never waits for the web service, so a record never waits in memory behind a slow
// upload. When the disk refuses a write, the record is kept in memory (up to MEMORY_BUDGET
// bytes: tracking events are dropped first, a photo only as a last resort) and written
// later. With instance 0 nothing is stored.
//
// The Track channel: any thread takes a sender (get_track_channel) once the tracker exists.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quorvin_core/channel.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_networking/outbox.hpp"
#include "quorvin_networking/uploader.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking::webapi {

// Bytes of records kept in memory while the disk refuses them (a photo counts its JPEG, an
// event its text and RECORD_OVERHEAD). Beyond it the oldest tracking event is dropped; the
// oldest photo only when no event is left.
inline constexpr size_t MEMORY_BUDGET = size_t{256} << 20;
inline constexpr size_t RECORD_OVERHEAD = 256;
// How often records kept in memory are offered to the disk again.
inline constexpr std::chrono::seconds RETRY_WRITE{5};
// How long a stop waits for the tracker to take the records already sent to it.
inline constexpr std::chrono::milliseconds SETTLE_AT_STOP{3000};

// Photos to erase (a visitor asks for theirs, an event has ended): everything the kiosk holds
// of them, in memory, in the outbox and in the photo folder. The tracker does it in its turn
// and answers through `done`: how many photos it erased, how many of them had reached the web
// service already (its copies stay there), how many may have (on their way to it, or handed
// to it before without an answer), and the uuids of those whose files could not be removed.
struct Track::Erase {
    outbox::Erasure which;
    struct Result {
        size_t erased = 0, delivered = 0, in_flight = 0;
        std::vector<Uuid> failed;
    };
    std::promise<Result> done;
};

// Stores Track records in the order they come: photos and tracking events in the outbox (in
// memory while the disk refuses them), e-mails and upload finishes in the direct queue. A
// record keeps its place behind those waiting in memory, whatever its kind.
//
// Photos and events kept in memory are also written to `spill` when there is one (a folder
// on tmpfs that a restart of the service keeps: systemd's RuntimeDirectory), so that a stop
// while the photo folder refuses loses nothing; at start what it holds is taken back into
// memory, ahead of anything new, and goes to the outbox as the disk allows.
class Keeper {
public:
    Keeper(std::shared_ptr<outbox::Outbox> box, std::shared_ptr<DirectQueue> direct,
           std::shared_ptr<outbox::Outbox> spill = nullptr);
    void take(Track record);
    // Offers the records kept in memory to the disk again, oldest first.
    void flush();
    const std::shared_ptr<outbox::Outbox>& outbox() const { return outbox_; }
    const std::shared_ptr<DirectQueue>& direct() const { return direct_; }

private:
    struct Pending {
        // an event, (jpeg, photo), or a record sent once (an e-mail, an upload finish)
        std::variant<outbox::Event, std::pair<std::string, outbox::Photo>, Track> what;
        std::filesystem::file_time_type made = std::filesystem::file_time_type::clock::now();
        std::optional<uint64_t> spilled = std::nullopt;  // its place in the spill folder
        size_t bytes() const;
        bool is_photo() const { return what.index() == 1; }
        bool is_event() const { return what.index() == 0; }
    };
    // Writes one record to the outbox, or hands it to the direct queue; throws when the disk
    // refuses it.
    void write(Pending& p);
    void keep(Pending p);
    // Makes room in memory for `bytes` more: events go first, then the oldest other records.
    void make_room(size_t bytes);
    // Erases what `erase` asks for, everywhere, and answers it.
    void erase(Track::Erase& erase);

    // Keeps a record that goes to memory in the spill folder too, when there is one.
    void spill(Pending& p);
    // Lets go of a record kept in memory (written, dropped or erased).
    void forget(const Pending& p);
    // Publishes how many records only memory holds (a stop loses them).
    void count_memory_only();

    std::shared_ptr<outbox::Outbox> outbox_;
    std::shared_ptr<DirectQueue> direct_;
    std::shared_ptr<outbox::Outbox> spill_;
    std::deque<Pending> in_memory_;
    size_t in_memory_bytes_ = 0;
    bool spill_warned_ = false;
};

// Records that only the process's memory holds, for the line a stop writes: photos, tracking
// events, and other records (e-mails, upload finishes).
struct MemoryOnly {
    size_t photos = 0, events = 0, others = 0;
};
MemoryOnly memory_only();
// Waits (up to SETTLE_AT_STOP) for the tracker to take the records already sent to it, then
// writes one ERROR line with the counts when the stop loses records that only memory held.
void report_memory_only_at_stop();

// Takes Track records from the process-wide channel and stores them (Keeper).
class Tracker : public quorvin_core::Worker {
public:
    // The tracker, or nothing when the channel was created before. With an instance other
    // than 0 it opens the outbox in the photo folder (throws naming the folder when it
    // cannot be created).
    static std::optional<Tracker> init(std::optional<Settings> settings = std::nullopt);
    // The outbox the tracker fills (nothing with instance 0), for the uploader.
    std::shared_ptr<outbox::Outbox> outbox() const { return keeper_.outbox(); }
    std::shared_ptr<DirectQueue> direct() const { return keeper_.direct(); }
    const Settings& settings() const { return settings_; }
    [[noreturn]] void run() override;

private:
    Tracker(quorvin_core::Receiver<Track> r, Settings s, std::shared_ptr<outbox::Outbox> box,
            std::shared_ptr<outbox::Outbox> spill)
        : records_(std::move(r)),
          settings_(std::move(s)),
          keeper_(std::move(box), std::make_shared<DirectQueue>(), std::move(spill)) {}

    quorvin_core::Receiver<Track> records_;
    Settings settings_;
    Keeper keeper_;
};

// A new sender of the process-wide Track channel. Fails when no tracker exists yet.
quorvin_core::Sender<Track> get_track_channel();

}  // namespace quorvin_networking::webapi
