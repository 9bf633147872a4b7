// The tracker: Track records from the process-wide channel into the outbox (or memory,
// while the disk refuses them).
#include "quorvin_networking/tracker.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/photo.hpp"
#include "quorvin_networking/web_stats.hpp"

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_core::long_form;

namespace {
std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("quorvin_networking::webapi"); }

// The state shared by the tracker's thread, the senders and the stop. The mutex guards only the
// sender, whose presence means that a tracker was created. Where both locks are needed, taking is
// locked first and then mutex, as settle does; the reverse order could deadlock.
struct TrackRegistry {
    quorvin_core::Mutex mutex;
    std::optional<quorvin_core::Sender<Track>> sender GUARDED_BY(mutex);
    // Held while the tracker takes a record (to the outbox, or to memory and the runtime
    // folder), so that a stop can wait for the records already sent to it.
    quorvin_core::Mutex taking;
    // True while Tracker::run is in its loop; settle stops waiting once it is false.
    std::atomic<bool> running{false};
};
TrackRegistry& TRACK() {
    static TrackRegistry r;
    return r;
}
}  // namespace

// Gives nothing when a tracker was already created: the sender is never cleared here, so a process
// gets one at most. The lock is held to the end, so two callers at once cannot both succeed.
std::optional<Tracker> Tracker::init(std::optional<Settings> settings) {
    TrackRegistry& registry = TRACK();
    quorvin_core::MutexLock lock(registry.mutex);
    if (registry.sender) return std::nullopt;
    Settings s = settings.value_or(Settings::from_config());
    std::shared_ptr<outbox::Outbox> box, spill;
    // With instance 0 both outboxes stay null, and run must not reach the keeper.
    if (s.instance != 0) {
        if (s.photo_dir.empty()) fail("Cannot find the directory of the running executable for the photo folder");
        box = std::make_shared<outbox::Outbox>(s.photo_dir);
        if (!s.spill_dir.empty()) {
            // A failure here is only logged, since this folder merely backs up what waits in
            // memory; a failure of the main outbox above ends init.
            try {
                outbox::Limits limits;
                limits.published = false;
                spill = std::make_shared<outbox::Outbox>(s.spill_dir, limits);
            } catch (const std::exception& e) {
                logger()->warn("Records the photo folder refuses are kept in memory only: {}", long_form(e));
            }
        }
    }
    auto [tx, rx] = quorvin_core::make_channel<Track>();
    // Set after everything that may throw, so a failed init leaves no sender behind and can be
    // called again.
    registry.sender = std::move(tx);
    return Tracker(std::move(rx), std::move(s), std::move(box), std::move(spill));
}

// Three separate loads, which agree with each other only while the tracker takes nothing; the
// report at the stop holds taking for that.
MemoryOnly memory_only() {
    auto& w = WEB_STATS();
    return {w.memory_only_photos.load(std::memory_order_relaxed), w.memory_only_events.load(std::memory_order_relaxed),
            w.memory_only_others.load(std::memory_order_relaxed)};
}

namespace {
// Waits, up to `bound`, until the tracker runs no more or has taken every record sent to it;
// true with `taking` held then.
bool settle(TrackRegistry& r, std::chrono::milliseconds bound) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (r.running.load()) {
        // Tried, not waited for: the tracker may hold it through a slow write, and the bound must
        // still be kept.
        if (r.taking.try_lock()) {
            size_t queued = 0;
            {
                // Run receives and stores a record under the same hold of taking. With that lock
                // held here, an empty queue therefore means that no record is half taken.
                quorvin_core::MutexLock lock(r.mutex);
                if (r.sender) queued = r.sender->queued();
            }
            if (queued == 0) return true;
            // Given back so that the tracker can take what is still queued before the next look.
            r.taking.unlock();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            logger()->warn("The tracker did not take the last records within {} ms of the stop", bound.count());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The tracker has ended, so nobody will empty the queue and the lock is not held.
    return false;
}
}  // namespace

void report_memory_only_at_stop() NO_THREAD_SAFETY_ANALYSIS {
    // A record sent just before the stop (a confirmed photo) is written first: to the outbox,
    // or to the runtime folder while the photo folder refuses it.
    TrackRegistry& registry = TRACK();
    // False after a timeout or when no tracker runs; the report is then made from the counts as
    // they stand.
    const bool held = settle(registry, SETTLE_AT_STOP);
    // Unlocks on every way out, the early return included. Until then the tracker can take no
    // further record, so the counts stay true while they are reported.
    struct Release {
        TrackRegistry& r;
        bool held;
        ~Release() NO_THREAD_SAFETY_ANALYSIS {
            if (held) r.taking.unlock();
        }
    } release{registry, held};
    MemoryOnly m = memory_only();
    // Records with a copy in the runtime folder are not among these, because the next start reads
    // them back.
    if (m.photos + m.events + m.others == 0) return;
    logger()->error("The kiosk stops with {} photos, {} tracking events and {} other records that only its memory "
                    "held (the photo folder refused them): they are lost",
                    m.photos, m.events, m.others);
}

// Refills the memory queue from the runtime folder, so that the first flush moves those records on
// to the outbox ahead of new ones.
Keeper::Keeper(std::shared_ptr<outbox::Outbox> box, std::shared_ptr<DirectQueue> direct,
               std::shared_ptr<outbox::Outbox> spill)
    : outbox_(std::move(box)), direct_(std::move(direct)), spill_(std::move(spill)) {
    if (!spill_) return;
    // What an earlier run kept there: older than anything this run makes, so it goes first.
    size_t photos = 0, events = 0;
    for (outbox::Entry& e : spill_->entries()) {
        Pending p{outbox::Event{}};
        if (auto* event = std::get_if<outbox::Event>(&e.what)) {
            p.what = std::move(*event);
            ++events;
        } else {
            auto& photo = std::get<outbox::Photo>(e.what);
            try {
                p.what = std::pair{spill_->read_photo(e), photo};
            } catch (const std::exception& err) {
                logger()->error("A photo kept in {} cannot be read back: {}", spill_->folder().string(), long_form(err));
                // Dropped from the folder, or the same failure would return at every start.
                spill_->drop(e.seq);
                continue;
            }
            // Keeps the time of the original picture, which erase compares with the period asked
            // for.
            if (photo.made) p.made = *photo.made;
            ++photos;
            // Counted here because flush, make_room and erase each subtract one when a photo
            // leaves memory.
            WEB_STATS().photos_in_memory.fetch_add(1, std::memory_order_relaxed);
        }
        // Ties the record to the file it came from: count_memory_only then leaves it out, and
        // forget deletes the file once the outbox has the record.
        p.spilled = e.seq;
        in_memory_bytes_ += p.bytes();
        in_memory_.push_back(std::move(p));
    }
    WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
    if (photos + events)
        logger()->info("{} photos and {} events that the photo folder refused before the last stop are taken back from "
                       "{}",
                       photos, events, spill_->folder().string());
}

// Throws until Tracker::init has run, so the tracker must be created before anything that sends
// records.
quorvin_core::Sender<Track> get_track_channel() {
    TrackRegistry& registry = TRACK();
    quorvin_core::MutexLock lock(registry.mutex);
    if (!registry.sender) fail("The Track channel does not exist yet: the tracker was never created");
    return *registry.sender;
}

// Loops until something throws, such as the failure for a closed channel. Each round takes one
// record at most.
void Tracker::run() {
    TrackRegistry& registry = TRACK();
    registry.running.store(true);
    // Clears running when an exception leaves the loop as well, so that a stop does not wait for a
    // tracker that is gone.
    struct Ended {
        TrackRegistry& r;
        ~Ended() { r.running.store(false); }
    } ended{registry};
    for (;;) {
        // Returns after RETRY_WRITE even without a record, so waiting records are tried again when
        // nothing new arrives. It stands before the lock, so an idle tracker does not keep a stop
        // from taking it.
        records_.wait_for(RETRY_WRITE);
        // A record is taken whole, or not at all, before a stop reports what it loses.
        quorvin_core::MutexLock busy(registry.taking);
        std::optional<Track> record;
        if (records_.try_recv(record) == quorvin_core::TryRecv::Disconnected) fail("The Track channel was closed");
        // The keeper has no outbox in this case, so the round must end before flush and take. An
        // erasure is still answered, as somebody may be waiting on it.
        if (settings_.instance == 0) {
            // Nothing is kept with instance 0: nothing to erase.
            if (auto* e = record ? std::get_if<std::shared_ptr<Track::Erase>>(&record->v) : nullptr)
                (*e)->done.set_value({});
            continue;
        }
        // Older records go first. If they all fit, the new one can go straight to disk; if not,
        // keep puts it behind them.
        keeper_.flush();
        if (record) keeper_.take(std::move(*record));
    }
}

namespace {
// A photo record's failure, in the words of its kind.
void photo_failed(const Track::PhotoCode* code, const std::exception& e) {
    // Only a PhotoCode record passes its code; for the others there is none to name.
    if (code)
        logger()->error("Error sending photo {} - {}: {}", code->access_code.value_or(""), code->uuid.text(),
                        long_form(e));
    else
        logger()->error("Error sending photo: {}", long_form(e));
    WEB_STATS().photos_failed.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Turns each kind of record into a Pending for keep. An erasure is carried out at once instead;
// records sent before it have already been taken, so it finds their photos in memory or in the
// outbox.
void Keeper::take(Track record) {
    auto photo = [&](const std::shared_ptr<const VideoFrame>& frame, const std::optional<quorvin_utils::Crop>& region,
                     PhotoFields fields, const Track::PhotoCode* code) {
        std::string jpeg;
        // A picture that cannot be composed costs only its own record: it is logged and counted,
        // and the tracker goes on.
        try {
            if (!frame) fail("The photo record holds no picture");
            jpeg = compose_jpeg(*frame, region);
        } catch (const std::exception& e) {
            photo_failed(code, e);
            return;
        }
        // Read once and stored both in the photo and in the Pending, so that an erasure by time
        // judges the record alike in memory and on disk.
        auto made = std::filesystem::file_time_type::clock::now();
        keep(Pending{std::pair{std::move(jpeg), outbox::Photo{std::move(fields), utc_date(), made}}, made});
    };
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            // The idempotency key is made here, once for each event or photo, and stored with it,
            // so it stays the same through memory, disk and a restart.
            if constexpr (std::is_same_v<R, Track::Event>) {
                keep(Pending{outbox::Event{std::move(r.name), std::move(r.meta), Uuid::v4()}});
            } else if constexpr (std::is_same_v<R, Track::PhotoFull>) {
                photo(r.frame, r.region,
                      PhotoFields{r.uuid.value_or(Uuid::v4()), std::nullopt, r.extra, r.email, Uuid::v4()}, nullptr);
            } else if constexpr (std::is_same_v<R, Track::PhotoCode>) {
                // The fields are copied, not moved, because r is also passed on for the log line
                // of a failure.
                photo(r.frame, r.region, PhotoFields{r.uuid, r.access_code, std::nullopt, std::nullopt, Uuid::v4()},
                      &r);
            } else if constexpr (std::is_same_v<R, std::shared_ptr<Track::Erase>>) {
                erase(*r);
            } else {
                // E-mails and upload finishes are sent once, in their turn: behind the records
                // that wait in memory too.
                keep(Pending{Track{std::move(r)}});
            }
        },
        record.v);
}

// An estimate for the memory budget. It is added when a record joins and subtracted when it
// leaves, so it must not change in between. An event named "print" with meta {"a":1} counts
// RECORD_OVERHEAD + 5 + 7.
size_t Keeper::Pending::bytes() const {
    if (auto* e = std::get_if<outbox::Event>(&what)) return RECORD_OVERHEAD + e->name.size() + e->meta.dump().size();
    if (auto* p = std::get_if<1>(&what)) return RECORD_OVERHEAD + p->first.size();
    return RECORD_OVERHEAD;
}

// Throws when the outbox refuses the record. Events and photos are passed without being moved, so
// the caller can still keep them.
void Keeper::write(Pending& p) {
    if (auto* e = std::get_if<outbox::Event>(&p.what)) {
        outbox_->add_event(*e);
    } else if (auto* photo = std::get_if<1>(&p.what)) {
        outbox_->add_photo(photo->first, photo->second);
    } else {
        // The item takes its number from the outbox's own sequence, which gives it a place among
        // the records on disk.
        direct_->push(outbox_->reserve_seq(), std::move(std::get<Track>(p.what)));
        outbox_->poke();
    }
}

// A record goes to disk (or the direct queue), after any that wait in memory, or joins them.
void Keeper::keep(Pending p) {
    // The disk is tried only when nothing waits; otherwise a new record would overtake older ones.
    if (in_memory_.empty()) {
        try {
            write(p);
            WEB_STATS().disk_refuses.store(false, std::memory_order_relaxed);
            return;
        } catch (const std::exception& e) {
            // Logged for the record that opens the queue; those that join it later are not tried
            // here, and flush does the retrying.
            logger()->error("{}; kept in memory and written later", long_form(e));
            WEB_STATS().error(long_form(e));
            WEB_STATS().disk_refuses.store(true, std::memory_order_relaxed);
        }
    } else if (p.is_photo()) {
        logger()->warn("A photo waits in memory behind {} records ({} bytes) that the outbox {} could not take yet",
                       in_memory_.size(), in_memory_bytes_, outbox_->folder().string());
    }
    // Done before the record joins, so it cannot be chosen for dropping itself.
    make_room(p.bytes());
    in_memory_bytes_ += p.bytes();
    if (p.is_photo()) WEB_STATS().photos_in_memory.fetch_add(1, std::memory_order_relaxed);
    // Before the move into the queue, since spill notes in p the number of its copy.
    spill(p);
    in_memory_.push_back(std::move(p));
    WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
    count_memory_only();
}

// Tries to put a second copy on disk. On failure p.spilled stays empty, and the record counts as
// held by memory only.
void Keeper::spill(Pending& p) {
    if (!spill_ || p.what.index() == 2) return;  // e-mails and upload finishes live in memory only
    try {
        if (auto* e = std::get_if<outbox::Event>(&p.what))
            p.spilled = spill_->add_event(*e);
        else if (auto* photo = std::get_if<1>(&p.what))
            p.spilled = spill_->add_photo(photo->first, photo->second);
        spill_warned_ = false;
    } catch (const std::exception& e) {
        // Only the first failure in a row is logged, and a success arms the warning again: of
        // fail, fail, success, fail, the first and the last are logged.
        if (!std::exchange(spill_warned_, true))
            logger()->error("{}: records the photo folder refuses are in memory only until it takes them",
                            long_form(e));
    }
}

// After a write this comes second, so that the copy is there until the outbox has the record.
void Keeper::forget(const Pending& p) {
    if (spill_ && p.spilled) spill_->drop(*p.spilled);
}

// Counts anew over the whole queue, so it must run after each change to it and costs more the
// longer it is.
void Keeper::count_memory_only() {
    uint64_t photos = 0, events = 0, others = 0;
    for (const Pending& p : in_memory_) {
        if (p.spilled) continue;
        (p.is_photo() ? photos : p.is_event() ? events : others)++;
    }
    WEB_STATS().memory_only_photos.store(photos, std::memory_order_relaxed);
    WEB_STATS().memory_only_events.store(events, std::memory_order_relaxed);
    WEB_STATS().memory_only_others.store(others, std::memory_order_relaxed);
}

// Drops the oldest event first, and the oldest record of another kind only when no event is left.
// Were the budget 100, with a photo of 60, an event of 10 and a photo of 25 waiting, a new record
// of 20 would cost the event (85 + 20 is still too much) and then the first photo, leaving 25 +
// 20.
void Keeper::make_room(size_t bytes) {
    auto drop = [&](std::deque<Pending>::iterator it) {
        in_memory_bytes_ -= it->bytes();
        if (it->is_photo()) {
            logger()->error("The disk refuses records for too long: a photo lost ({} bytes wait in memory)",
                            in_memory_bytes_);
            WEB_STATS().photos_lost.fetch_add(1, std::memory_order_relaxed);
            WEB_STATS().photos_in_memory.fetch_sub(1, std::memory_order_relaxed);
        } else if (it->is_event()) {
            logger()->error("The disk refuses records for too long: a tracking event lost");
            WEB_STATS().events_dropped.fetch_add(1, std::memory_order_relaxed);
        } else {
            logger()->error("The disk refuses records for too long: an e-mail or upload finish lost");
        }
        // Takes the runtime folder's copy as well, so the next start does not bring the record
        // back. It must precede the erase, which ends the reference.
        forget(*it);
        in_memory_.erase(it);
    };
    // A record larger than the whole budget empties the queue and is then kept all the same.
    while (!in_memory_.empty() && in_memory_bytes_ + bytes > MEMORY_BUDGET) {
        // Searched anew in each round, because erasing from a deque invalidates its iterators.
        auto event = std::find_if(in_memory_.begin(), in_memory_.end(), [](const Pending& p) { return p.is_event(); });
        drop(event != in_memory_.end() ? event : in_memory_.begin());
    }
}

// Goes through the three places a photo can be: memory, the outbox and the delivered copies. With
// 2, 3 and 4 photos found there, erased is 9 and delivered is 4.
void Keeper::erase(Track::Erase& e) {
    Track::Erase::Result result;
    // Photos still in memory (the disk refused them): never written.
    for (auto it = in_memory_.begin(); it != in_memory_.end();) {
        auto* photo = std::get_if<1>(&it->what);
        // Events, e-mails and upload finishes are passed over; only photos can be covered.
        if (!photo || !e.which.covers(photo->second.fields.uuid, it->made)) {
            ++it;
            continue;
        }
        in_memory_bytes_ -= it->bytes();
        WEB_STATS().photos_in_memory.fetch_sub(1, std::memory_order_relaxed);
        WEB_STATS().photos_erased.fetch_add(1, std::memory_order_relaxed);
        forget(*it);
        it = in_memory_.erase(it);
        ++result.erased;
    }
    WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
    count_memory_only();
    // In the outbox (files and records: never delivered, also after a restart).
    outbox::Outbox::Erased waiting = outbox_->erase(e.which);
    result.erased += waiting.photos;
    result.in_flight = waiting.in_flight;
    // Must come before the delivered photos are erased: that call is handed this same list, and a
    // later assignment would overwrite what it noted.
    result.failed = std::move(waiting.failed);
    // Delivered: the kiosk's own copies (the web service keeps its own).
    result.delivered = outbox::erase_delivered_photos(outbox_->photo_dir(), e.which, &result.failed);
    WEB_STATS().photos_erased.fetch_add(result.delivered, std::memory_order_relaxed);
    result.erased += result.delivered;
    if (!result.failed.empty())
        WEB_STATS().erasures_failed.fetch_add(result.failed.size(), std::memory_order_relaxed);
    // Set last, so that whoever waits for the answer sees the work done and the counters updated.
    e.done.set_value(result);
}

void Keeper::flush() {
    if (in_memory_.empty()) return;
    // Stops at the first record the outbox refuses and leaves it in front, so the order is kept
    // for the next attempt.
    while (!in_memory_.empty()) {
        try {
            write(in_memory_.front());
        } catch (const std::exception&) {
            break;  // still no room; logged when the record was kept
        }
        // Still right after write has moved an e-mail or upload finish away: those count
        // RECORD_OVERHEAD alone.
        in_memory_bytes_ -= in_memory_.front().bytes();
        if (in_memory_.front().is_photo()) WEB_STATS().photos_in_memory.fetch_sub(1, std::memory_order_relaxed);
        forget(in_memory_.front());
        in_memory_.pop_front();
        WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
        // Only an empty queue ends the refusal; after a partial flush the flag stays and new
        // records still queue.
        if (in_memory_.empty()) {
            logger()->info("Records kept in memory are written to the outbox again");
            WEB_STATS().disk_refuses.store(false, std::memory_order_relaxed);
        }
    }
    count_memory_only();  // once, not for each record written
}

}  // namespace quorvin_networking::webapi
