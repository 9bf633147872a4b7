// The outbox: what the kiosk owes the web service, kept on disk until it is delivered.
//
// Layout, in <photo folder>/outbox/:
//   <seq>.json                    an entry's record ("sidecar"): a tracking event, or the
//                                 upload fields of a photo
//   <seq>-<date>-<uuid>.jpg       a photo's JPEG, written before its record
// where <seq> is a zero-padded sequence number that orders the entries. Every file is
// written whole (temporary name, fsync, rename) with mode 0600; an entry exists once its
// record does. A delivered photo moves to the photo folder as <date>-<uuid>.jpg (where
// photos have always been kept) and its record is removed. At start-up the folder is read
// back: temporary files are removed, a record whose photo has moved already counts as
// delivered, a photo without a record gets one. Entries of a previous run are delivered
// like new ones.
//
// Delivery order: one entry at a time, oldest first. A service that does not answer, or
// answers "try later" (5xx, 408, 429), holds every entry (the outbox waits 5 s, doubling to
// 5 minutes, before the oldest is tried again); an entry the service refuses for good (any
// other answer) waits alone (its own 5 s to 5 minutes) and the ones after it go on, so that
// one record the service will never take cannot stop a kiosk. Photos of one uuid (a session's
// retakes) go in the order made, never a newer one ahead of an older one, so a first photo
// can never replace its retake at the service; one the service refused for good is not tried
// again once a newer one waits (the service keeps only the last), nor does it hold the newer
// one back. One that got no answer, or "try later", goes again first (with its
// Idempotency-Key, the service stores it once), and the retake replaces it.
//
// What is dropped: tracking events only, and only for their own bounds: beyond MAX_EVENTS
// waiting events, or MAX_EVENT_BYTES of their records, the oldest waiting event is dropped
// (logged, counted), one for each event that comes, never many at once. A photo never is:
// beyond MAX_PHOTOS photos or MAX_BYTES bytes the outbox warns, once each time it grows past
// them, and keeps every photo (while the disk refuses, the tracker keeps records in memory).
// How many photos wait never drops an event. A photo whose file is gone from the outbox
// cannot be delivered and is discarded (logged). Everything else stays until the service
// has answered it as delivered.
//
// Thread-safety: one thread adds (the tracker), one delivers (the uploader); all methods
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvin_core/expected.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_networking/webapi.hpp"

namespace quorvin_networking::outbox {

using webapi::Json;
using Clock = std::chrono::steady_clock;

inline constexpr size_t MAX_PHOTOS = 500;
inline constexpr uint64_t MAX_BYTES = uint64_t{2} << 30;
inline constexpr size_t MAX_EVENTS = 10'000;
inline constexpr uint64_t MAX_EVENT_BYTES = uint64_t{256} << 20;
// A record file longer than this is not one of ours.
inline constexpr size_t MAX_RECORD_BYTES = 1 << 20;
// Waits after failed deliveries: 5 s, doubled up to 5 minutes.
inline constexpr std::chrono::seconds FIRST_RETRY{5};
inline constexpr std::chrono::seconds LAST_RETRY{300};

struct Photo {
    webapi::PhotoFields fields;
    std::string date;  // the UTC date of the confirmation, part of the photo's file name
    // When the photo was made (its confirmation): what an erasure's `before` and the retention
    // period go by, also when it waited in memory before it could be written. It is the
    // photo file's modification time too. Absent in records of earlier versions: the file's
    // modification time is used.
    std::optional<std::filesystem::file_time_type> made = std::nullopt;
    // True once its upload was handed to the service (in this run or an earlier one): the
    // service may hold it even without an answer.
    bool handed = false;
};
struct Event {
    std::string name;
    Json meta;
    // Sent as the request's Idempotency-Key header, the same on every try: a service that
    // honours it stores the event once. The tracker gives every event one; absent in records
    // of earlier versions.
    std::optional<webapi::Uuid> idempotency_key = std::nullopt;
};

struct Entry {
    uint64_t seq = 0;
    std::variant<Photo, Event> what;
    uint64_t bytes = 0;  // on disk, record and photo
};

// The photo of an entry, or nullptr for a tracking event.
inline const Photo* photo_of(const Entry& e) { return std::get_if<Photo>(&e.what); }

// An entry's record as JSON text, and an entry from a record's text (or the reason it is not
// a record of this version).
std::string record_text(const Entry& entry);
quorvin_core::Expected<Entry> parse_record(std::string_view text, uint64_t seq);
// True for a non-empty text of decimal digits only.
bool all_digits(std::string_view s);

struct Limits {
    // Beyond these the outbox warns; photos are never dropped.
    size_t photos = MAX_PHOTOS;
    uint64_t bytes = MAX_BYTES;
    // Beyond these the oldest waiting tracking event is dropped.
    size_t events = MAX_EVENTS;
    uint64_t event_bytes = MAX_EVENT_BYTES;
    // The process's counts of waiting photos and events are this outbox's (not those of the
    // tracker's keeping place besides memory).
    bool published = true;
};

// True when `path` (or the nearest folder above it that exists) is on a read-only file system.
bool on_read_only_disk(const std::filesystem::path& path);

// Removes the delivered photos (the .jpg files of the photo folder itself) last written
// before `older_than`, and says how many. Photos waiting in the outbox stay.
size_t remove_delivered_photos(const std::filesystem::path& photo_dir, std::filesystem::file_time_type older_than);

// Which photos a visitor's (or an event's) erasure asks for: the one of a uuid (the session's),
// or every photo made before a time.
struct Erasure {
    std::optional<webapi::Uuid> uuid;
    std::optional<std::filesystem::file_time_type> before;
    // True for a photo of `uuid` made (written) at `made`.
    bool covers(const webapi::Uuid& id, std::filesystem::file_time_type made) const {
        return uuid ? *uuid == id : (before && made < *before);
    }
};

// Removes the delivered photos (in the photo folder itself) an erasure covers, and says how
// many; those that could not be removed (a read-only disk) are added to `failed`.
size_t erase_delivered_photos(const std::filesystem::path& photo_dir, const Erasure& erasure,
                              std::vector<webapi::Uuid>* failed = nullptr);

class Outbox {
public:
    // Creates <photo_dir>/outbox (mode 0700), checks that a file can be written there and
    // reads back what it holds. Throws naming the photo folder when it cannot be created or
    // written, except on a read-only file system (what ext4 turns into after an I/O error):
    // then it says so once and reads back what it can; writes fail (the tracker keeps records
    // in memory) until the disk can be written again, when the folder is made.
    explicit Outbox(std::filesystem::path photo_dir, Limits limits = {});

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& photo_dir() const { return photo_dir_; }

    // Writes a photo, then its record; says its place. Throws (naming the folder, having
    // removed any partial file) when the disk refuses.
    uint64_t add_photo(const std::string& jpeg, Photo photo);
    uint64_t add_event(Event event);
    // Every waiting entry, oldest first (the tracker takes back what it kept besides memory).
    std::vector<Entry> entries() const EXCLUDES(mutex_);
    // Removes the entry `seq`, files and record, if it waits.
    void drop(uint64_t seq) EXCLUDES(mutex_);

    // Claims the oldest entry that is due, waiting up to `timeout` for one (or for poke());
    // only entries older than `below` are considered. While an entry is claimed, no other
    // is handed out: deliveries never overlap. An entry waiting
    // after a refusal is passed over; while the service does not answer, none is due. The
    // claim ends with delivered(), failed() or discard().
    std::optional<Entry> next(std::chrono::milliseconds timeout, uint64_t below = UINT64_MAX);
    // True while an entry older than `seq` must go before it: any but one that waits alone
    // after a refusal.
    bool holds_before(uint64_t seq) const;
    // A place in the delivery order for work that is not kept on disk (e-mails).
    uint64_t reserve_seq() EXCLUDES(mutex_);
    // Wakes a next() that waits.
    void poke();
    // The JPEG of a photo entry, and its file.
    std::string read_photo(const Entry& entry) const;
    std::filesystem::path photo_file(const Entry& entry) const { return photo_path(entry); }
    // A delivered entry: a photo moves to the photo folder, the record is removed.
    void delivered(const Entry& entry);
    // A failed delivery. `unreachable`: the service did not answer or asked to try later, so
    // every entry waits (5 s, doubling to 5 minutes); otherwise this entry alone waits, and
    // the others go on.
    void failed(const Entry& entry, bool unreachable);
    // Notes on disk that a photo's upload is being handed to the service (before its first
    // try): an erasure then says that the service may have it, also after a restart.
    void handing(const Entry& entry) EXCLUDES(mutex_);
    // Drops an entry that can never be delivered (its photo is gone); the record is removed.
    void discard(const Entry& entry);
    // Removes the photos an erasure covers, files and records, so that they are never
    // delivered (also after a restart). Says how many, how many of them the service may have
    // (their upload was on its way, or was handed to it before without an answer), and the
    // uuids of those whose files could not be removed (a read-only disk): those are never
    // delivered in this run, but would be after a restart.
    struct Erased {
        size_t photos = 0, in_flight = 0;
        std::vector<webapi::Uuid> failed;
    };
    Erased erase(const Erasure& erasure) EXCLUDES(mutex_);

    size_t photos() const;
    size_t events() const;
    // True while the entry `seq` waits (it has not been delivered, dropped or erased).
    bool holds(uint64_t seq) const EXCLUDES(mutex_);

private:
    struct Waiting {
        Entry entry;
        Clock::time_point due{};
        std::chrono::seconds wait = FIRST_RETRY;
        bool in_flight = false;
        bool refused = false;  // the service refused it: it waits alone until `due`
    };
    std::filesystem::path record_path(uint64_t seq) const;
    std::filesystem::path photo_path(const Entry& entry) const;
    void recover() EXCLUDES(mutex_);
    // Takes back one record file; the sequence number of its photo, when it has one.
    std::optional<uint64_t> recover_record(uint64_t seq, const std::filesystem::path& path) REQUIRES(mutex_);
    // Gives a photo without a record the kiosk's usual fields.
    void recover_photo(uint64_t seq, const std::filesystem::path& path) REQUIRES(mutex_);
    void insert(Entry entry) REQUIRES(mutex_);
    // Takes an entry out of the counts and the map (its files are the caller's).
    void forget(std::map<uint64_t, Waiting>::iterator it) REQUIRES(mutex_);
    void enforce_bounds() REQUIRES(mutex_);
    // Publishes the waiting counts as the process's, when this outbox's are (Limits::published).
    void publish() REQUIRES(mutex_);
    // False when a file that is there could not be removed (one already gone is fine).
    bool remove_files(const Entry& entry, bool photo_too);
    // Makes the outbox folder if a read-only start could not; throws while it cannot.
    void make_folder() EXCLUDES(mutex_);
    // Drops the waiting photos of `uuid` older than `seq` that the service refused for good
    // and are not on their way.
    void supersede(const webapi::Uuid& uuid, uint64_t seq) REQUIRES(mutex_);
    // True when an older photo of the same uuid still waits (it goes first, or is superseded).
    bool younger_than_another(std::map<uint64_t, Waiting>::const_iterator it) const REQUIRES(mutex_);

    std::filesystem::path photo_dir_, folder_;
    Limits limits_;
    std::atomic<bool> folder_made_{true};  // false after a read-only start, until the folder exists
    mutable quorvin_core::Mutex mutex_;
    quorvin_core::CondVar changed_;
    std::map<uint64_t, Waiting> entries_ GUARDED_BY(mutex_);
    uint64_t next_seq_ GUARDED_BY(mutex_) = 1;
    uint64_t bytes_ GUARDED_BY(mutex_) = 0;
    uint64_t event_bytes_ GUARDED_BY(mutex_) = 0;
    size_t photos_ GUARDED_BY(mutex_) = 0;
    bool over_photo_bound_ GUARDED_BY(mutex_) = false;  // warned that photos pile up
    Clock::time_point resume_ GUARDED_BY(mutex_){};  // no delivery before this (the service was unreachable)
    bool poked_ GUARDED_BY(mutex_) = false;
    bool claimed_ GUARDED_BY(mutex_) = false;  // an entry is being delivered
    std::chrono::seconds wait_ GUARDED_BY(mutex_) = FIRST_RETRY;
};

}  // namespace quorvin_networking::outbox
