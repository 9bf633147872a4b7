// The outbox on disk: records, photos, recovery at start-up, delivery order and bounds.
#include "quorvin_networking/outbox.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_utils/files.hpp"
#include "quorvin_utils/json.hpp"

namespace quorvin_networking::outbox {

namespace fs = std::filesystem;
using quorvin_core::fail;
using quorvin_utils::files::write_atomically;

namespace {
// Keeps photos and events on disk until they are delivered, ordered by a sequence number that
// starts each file name. Adding reserves a number, writes the files without the lock, then enters
// the entry in the map under the mutex; construction rebuilds that map from the folder. A
// deliverer claims one entry through next and has to finish it with delivered, discard or failed,
// because nothing else is handed out until then. Files are written and removed in an order that
// lets recovery tell an undelivered photo from a delivered one after a crash.
constexpr const char* TARGET = "quorvin_networking::outbox";
// A photo's file in the outbox is no larger than this (an 800 x 800 JPEG is about 150 KB).
constexpr size_t MAX_PHOTO_BYTES = 64u << 20;

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get(TARGET); }

// Twenty digits hold the largest 64-bit number, so names sort as their numbers do, and recovery
// can cut the number off at a fixed position.
std::string seq_text(uint64_t seq) { return fmt::format("{:020}", seq); }


// Stores totals rather than adding differences. Callers hold the outbox mutex, so an older total
// cannot overwrite a newer one.
void publish_counts(size_t photos, size_t events) {
    webapi::WEB_STATS().photos_waiting.store(photos, std::memory_order_relaxed);
    webapi::WEB_STATS().events_waiting.store(events, std::memory_order_relaxed);
}
}  // namespace

Outbox::Outbox(fs::path photo_dir, Limits limits)
    : photo_dir_(std::move(photo_dir)), folder_(photo_dir_ / "outbox"), limits_(limits) {
    try {
        quorvin_utils::files::make_private_dir(folder_);
        fs::path probe = folder_ / ".write-test";
        write_atomically(probe, "");
        fs::remove(probe);
    } catch (const std::exception& e) {
        if (!on_read_only_disk(photo_dir_))
            quorvin_core::fail_with("The photo folder " + photo_dir_.string() + " cannot be created or written",
                                    std::current_exception());
        // A disk that may heal (fsck, a remount, a new card): the kiosk starts and keeps
        // what it makes in memory, as when the disk turns read-only while it runs.
        logger()->error("The photo folder {} is on a read-only disk ({}): photos and events are kept in memory "
                        "and written when it can be written again",
                        photo_dir_.string(), quorvin_core::long_form(e));
        webapi::WEB_STATS().disk_refuses.store(true, std::memory_order_relaxed);
        std::error_code ec;
        folder_made_ = fs::is_directory(folder_, ec);
    }
    if (folder_made_) recover();
}

bool on_read_only_disk(const fs::path& path) {
    // The nearest folder that exists tells its file system.
    fs::path at = path;
    std::error_code ec;
    while (!at.empty() && !fs::exists(at, ec) && at != at.parent_path()) at = at.parent_path();
    struct statvfs vfs {};
    return !at.empty() && ::statvfs(at.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
}

void Outbox::make_folder() {
    if (folder_made_.load()) return;
    quorvin_utils::files::make_private_dir(folder_);  // throws while the disk refuses
    folder_made_ = true;
    logger()->info("The photo folder {} can be written again: the outbox is made", photo_dir_.string());
}

size_t remove_delivered_photos(const fs::path& photo_dir, fs::file_time_type older_than) {
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(photo_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Delivered photos lie in the folder itself; the outbox is a folder of its own.
        std::error_code entry_ec;
        if (it->path().extension() != ".jpg" || !it->is_regular_file(entry_ec)) continue;
        auto written = it->last_write_time(entry_ec);
        // A file whose time cannot be read is left alone, and so is one written exactly at the
        // limit. The error code is the entry's own, so one bad file does not stop the listing.
        if (entry_ec || written >= older_than) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    // Reported after the loop, so photos removed before the listing failed stay removed.
    if (ec) quorvin_core::fail("Cannot list the photo folder " + photo_dir.string() + ": " + ec.message());
    return removed;
}

size_t erase_delivered_photos(const fs::path& photo_dir, const Erasure& erasure, std::vector<webapi::Uuid>* failed) {
    size_t erased = 0;
    std::error_code ec;
    for (fs::directory_iterator it(photo_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A delivered photo is <date>-<uuid>.jpg in the folder itself; its modification time is
        // when it was made.
        const std::string name = it->path().filename().string();
        webapi::Uuid id;
        std::error_code entry_ec;
        if (name.size() != 8 + 1 + 36 + 4 || it->path().extension() != ".jpg" || !webapi::Uuid::parse(name.substr(9, 36), id) ||
            !it->is_regular_file(entry_ec))
            continue;
        auto written = it->last_write_time(entry_ec);
        if (entry_ec || !erasure.covers(id, written)) continue;
        if (fs::remove(it->path(), entry_ec)) {
            ++erased;
        } else if (entry_ec) {
            logger()->error("Cannot erase the delivered photo {}: {}", it->path().string(), entry_ec.message());
            if (failed) failed->push_back(id);
        }
    }
    if (ec && failed) {
        logger()->error("Cannot list the photo folder {} to erase its photos: {}", photo_dir.string(), ec.message());
        if (erasure.uuid) failed->push_back(*erasure.uuid);
    }
    return erased;
}

fs::path Outbox::record_path(uint64_t seq) const { return folder_ / (seq_text(seq) + ".json"); }

// For photos only: std::get throws for an event. The number and its dash take 21 characters, which
// is where recover_photo expects the date.
fs::path Outbox::photo_path(const Entry& entry) const {
    const Photo& p = std::get<Photo>(entry.what);
    return folder_ / (seq_text(entry.seq) + "-" + webapi::photo_file_name(p.date, p.fields.uuid));
}

void Outbox::recover() {
    quorvin_core::MutexLock lock(mutex_);  // alone at construction; the lock says what it guards
    std::map<uint64_t, fs::path> records, photos;
    for (const auto& f : fs::directory_iterator(folder_)) {
        std::string name = f.path().filename().string();
        if (name.ends_with(".tmp")) {
            std::error_code ec;
            fs::remove(f.path(), ec);  // a write that never finished
            continue;
        }
        std::string head = name.substr(0, 20);
        if (name.size() < 25 || !all_digits(head)) continue;
        uint64_t seq = std::stoull(head);
        if (name.substr(20) == ".json")
            records[seq] = f.path();
        else if (name.ends_with(".jpg") && name[20] == '-')
            photos[seq] = f.path();
        next_seq_ = std::max(next_seq_, seq + 1);
    }
    for (auto& [seq, path] : records) {
        if (auto photo = recover_record(seq, path)) photos.erase(*photo);
    }
    for (auto& [seq, path] : photos) recover_photo(seq, path);
    if (!entries_.empty()) {
        logger()->info("Outbox {}: {} photos and {} events from an earlier run are waiting", folder_.string(), photos_,
                       entries_.size() - photos_);
    }
    publish();
}

// Returns the number of the photo this record accounts for, or nothing for an event or an
// unreadable record.
std::optional<uint64_t> Outbox::recover_record(uint64_t seq, const fs::path& path) {
    quorvin_core::Expected<Entry> entry = quorvin_core::failure("");
    try {
        entry = parse_record(quorvin_utils::files::read_limited(path, MAX_RECORD_BYTES), seq);
    } catch (const std::exception& e) {
        entry = quorvin_core::failure(quorvin_core::long_form(e));
    }
    std::error_code ec;
    if (!entry) {
        logger()->error("Outbox record {} is unreadable ({}); set aside as {}.bad", path.string(), entry.error(),
                        path.filename().string());
        fs::rename(path, path.string() + ".bad", ec);
        return std::nullopt;
    }
    if (!photo_of(*entry)) {
        entry->bytes = fs::file_size(path, ec);
        insert(std::move(*entry));
        return std::nullopt;
    }
    fs::path jpeg = photo_path(*entry);
    if (!fs::exists(jpeg, ec)) {
        fs::remove(path, ec);  // moved before the record could be removed: it was delivered
        return seq;
    }
    entry->bytes = fs::file_size(jpeg, ec) + fs::file_size(path, ec);
    insert(std::move(*entry));
    return seq;
}

void Outbox::recover_photo(uint64_t seq, const fs::path& path) {
    // A photo whose record was never written: the fields of the kiosk's own photos.
    std::string name = path.filename().string();
    Photo p;
    p.date = name.substr(21, 8);
    // The layout is 20 digits, a dash, 8 digits of date, a dash, 36 characters of identifier and
    // ".jpg", 70 in all. A name that differs stays on disk but is not entered.
    if (name.size() != 21 + 8 + 1 + 36 + 4 || !all_digits(p.date) ||
        !webapi::Uuid::parse(name.substr(30, 36), p.fields.uuid)) {
        return;
    }
    p.fields.extra = Json::object();
    Entry entry{seq, std::move(p), 0};
    try {
        // The record is written before the entry is inserted, so the next start finds an ordinary
        // pair.
        write_atomically(record_path(seq), record_text(entry));
        std::error_code ec;
        entry.bytes = fs::file_size(path, ec) + fs::file_size(record_path(seq), ec);
        logger()->warn("Outbox photo {} had no record; it is delivered with the kiosk's usual fields", name);
        insert(std::move(entry));
    } catch (const std::exception& e) {
        logger()->error("Outbox photo {} has no record and none can be written: {}", name, quorvin_core::long_form(e));
    }
}

// Needs the mutex held, a number not yet in the map and `bytes` already set: forget later
// subtracts the same value, and a changed one would skew the totals.
void Outbox::insert(Entry entry) {
    bytes_ += entry.bytes;
    if (photo_of(entry))
        ++photos_;
    else
        event_bytes_ += entry.bytes;
    // Read before the move, since the entry is moved from in the same call that uses its number.
    uint64_t seq = entry.seq;
    entries_.emplace(seq, Waiting{std::move(entry)});
}

void Outbox::forget(std::map<uint64_t, Waiting>::iterator it) {
    const Entry& e = it->second.entry;
    bytes_ -= e.bytes;
    if (photo_of(e))
        --photos_;
    else
        event_bytes_ -= e.bytes;
    // Comes last because `e` refers into the erased element. The caller's iterator is invalid
    // afterwards.
    entries_.erase(it);
}

uint64_t Outbox::add_photo(const std::string& jpeg, Photo photo) {
    Entry entry;
    entry.seq = reserve_seq();
    entry.what = std::move(photo);
    std::string record = record_text(entry);
    fs::path jpeg_path = photo_path(entry);
    try {
        make_folder();
        write_atomically(jpeg_path, jpeg);
        try {
            // The file's time is the photo's: a delivered photo keeps it (erasures, retention).
            if (const Photo* p = photo_of(entry); p->made) fs::last_write_time(jpeg_path, *p->made);
            write_atomically(record_path(entry.seq), record);
        } catch (...) {
            std::error_code ec;
            fs::remove(jpeg_path, ec);  // no photo without its record: a later try writes both
            throw;
        }
    } catch (...) {
        fail("Cannot write a photo to the outbox " + folder_.string());
    }
    entry.bytes = jpeg.size() + record.size();
    const webapi::Uuid uuid = std::get<Photo>(entry.what).fields.uuid;
    const uint64_t seq = entry.seq;
    quorvin_core::MutexLock lock(mutex_);
    insert(std::move(entry));
    supersede(uuid, seq);
    enforce_bounds();
    publish();
    changed_.notify_all();
    return seq;
}

uint64_t Outbox::add_event(Event event) {
    Entry entry;
    entry.seq = reserve_seq();
    entry.what = std::move(event);
    std::string record = record_text(entry);
    try {
        make_folder();
        write_atomically(record_path(entry.seq), record);
    } catch (...) {
        fail("Cannot write a tracking event to the outbox " + folder_.string());
    }
    entry.bytes = record.size();
    const uint64_t seq = entry.seq;
    quorvin_core::MutexLock lock(mutex_);
    insert(std::move(entry));
    enforce_bounds();
    publish();
    changed_.notify_all();
    return seq;
}

std::vector<Entry> Outbox::entries() const {
    quorvin_core::MutexLock lock(mutex_);
    std::vector<Entry> out;
    for (const auto& [seq, w] : entries_) out.push_back(w.entry);
    return out;
}

void Outbox::drop(uint64_t seq) {
    quorvin_core::MutexLock lock(mutex_);
    auto it = entries_.find(seq);
    if (it == entries_.end()) return;
    remove_files(it->second.entry, true);
    forget(it);
}

void Outbox::supersede(const webapi::Uuid& uuid, uint64_t seq) {
    for (auto it = entries_.begin(); it != entries_.end() && it->first < seq;) {
        const Photo* p = photo_of(it->second.entry);
        if (!p || p->fields.uuid != uuid || it->second.in_flight || !it->second.refused) {
            ++it;
            continue;
        }
        // The service keeps one photo of a session, the last: the older one need not go.
        logger()->info("Photo {} of the outbox was refused and is replaced by a newer photo of the same session",
                       uuid.text());
        if (!remove_files(it->second.entry, true))
            logger()->error("Cannot remove the replaced photo {} from the outbox {}", uuid.text(), folder_.string());
        it = std::next(it);
        forget(std::prev(it));
    }
}

void Outbox::publish() {
    if (limits_.published) publish_counts(photos_, entries_.size() - photos_);
}

bool Outbox::younger_than_another(std::map<uint64_t, Waiting>::const_iterator it) const {
    const Photo* p = photo_of(it->second.entry);
    if (!p) return false;
    return std::any_of(entries_.begin(), it, [&](auto& kv) {
        const Photo* q = photo_of(kv.second.entry);
        return q && q->fields.uuid == p->fields.uuid;
    });
}

void Outbox::enforce_bounds() {
    // Events make room for events: each one beyond the events' bounds takes the place of the
    // oldest waiting one. Photos are never dropped, and their number never drops an event.
    while (entries_.size() - photos_ > limits_.events || event_bytes_ > limits_.event_bytes) {
        // The oldest that is not being delivered right now (that one may well arrive).
        auto oldest_event = std::find_if(entries_.begin(), entries_.end(), [](auto& kv) {
            return !photo_of(kv.second.entry) && !kv.second.in_flight;
        });
        // Only events in flight are left, so the outbox stays over its bound for now.
        if (oldest_event == entries_.end()) break;
        const Entry& e = oldest_event->second.entry;
        logger()->error("Outbox {} is over its bound ({} events, {} bytes of events): dropped the tracking event '{}'",
                        folder_.string(), entries_.size() - photos_, event_bytes_, std::get<Event>(e.what).name);
        webapi::WEB_STATS().events_dropped.fetch_add(1, std::memory_order_relaxed);
        remove_files(e, false);
        // After the log line and the file removal, because `e` refers into the element erased
        // here.
        forget(oldest_event);
    }
    // Warns on crossing the bound, not at every entry added while over it; delivered recomputes
    // the flag too, so a later crossing warns again.
    const bool over = photos_ > limits_.photos || bytes_ > limits_.bytes;
    if (over && !over_photo_bound_) {
        logger()->warn(
            "Outbox {} holds {} photos ({} bytes), beyond {} photos or {} bytes: every photo is kept until the web "
            "service takes it",
            folder_.string(), photos_, bytes_, limits_.photos, limits_.bytes);
    }
    over_photo_bound_ = over;
}

std::optional<Entry> Outbox::next(std::chrono::milliseconds timeout, uint64_t below) {
    quorvin_core::MutexLock lock(mutex_);
    auto until = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        Clock::time_point soonest = until;
        // One delivery at a time: while one is claimed, wait for its end.
        for (auto it = entries_.begin(); !claimed_ && it != entries_.end() && it->first < below; ++it) {
            Waiting& w = it->second;
            auto due = std::max(w.due, resume_);
            if (due <= now) {
                if (younger_than_another(it)) continue;  // the older photo of its session ends first
                w.in_flight = true;
                claimed_ = true;
                return w.entry;
            }
            soonest = std::min(soonest, due);
        }
        if (now >= until || std::exchange(poked_, false)) return std::nullopt;
        changed_.wait_until(mutex_, soonest);
    }
}

bool Outbox::holds_before(uint64_t seq) const {
    quorvin_core::MutexLock lock(mutex_);
    auto now = Clock::now();
    // An entry refused and still waiting out its own delay does not count; one in flight, or held
    // up only by an unreachable service, does.
    return std::any_of(entries_.begin(), entries_.lower_bound(seq),
                       [&](auto& kv) { return !(kv.second.refused && kv.second.due > now); });
}

uint64_t Outbox::reserve_seq() {
    quorvin_core::MutexLock lock(mutex_);
    return next_seq_++;
}

void Outbox::poke() {
    quorvin_core::MutexLock lock(mutex_);
    // Set under the mutex, so a caller of next between its scan and its wait cannot miss it. It
    // stays set until a call to next uses it up.
    poked_ = true;
    changed_.notify_all();
}

std::string Outbox::read_photo(const Entry& entry) const {
    return quorvin_utils::files::read_limited(photo_path(entry), MAX_PHOTO_BYTES);
}

bool Outbox::remove_files(const Entry& entry, bool photo_too) {
    // fs::remove says false without an error for a file that is not there.
    std::error_code photo_ec, record_ec;
    if (photo_too && photo_of(entry)) fs::remove(photo_path(entry), photo_ec);
    fs::remove(record_path(entry.seq), record_ec);
    for (const std::error_code& ec : {photo_ec, record_ec})
        if (ec) logger()->error("Cannot remove an outbox file of entry {}: {}", entry.seq, ec.message());
    return !photo_ec && !record_ec;
}

void Outbox::delivered(const Entry& entry) {
    quorvin_core::MutexLock lock(mutex_);
    claimed_ = false;
    auto it = entries_.find(entry.seq);
    // An entry erased while it was delivered: nothing of it is kept.
    if (const Photo* p = photo_of(entry); p && it != entries_.end()) {
        try {
            quorvin_utils::files::move_durably(photo_path(entry),
                                               photo_dir_ / webapi::photo_file_name(p->date, p->fields.uuid));
        } catch (const std::exception& e) {
            // The service has it; the kiosk's own copy cannot be kept.
            logger()->error("Cannot keep the delivered photo: {}", quorvin_core::long_form(e));
        }
    }
    remove_files(entry, true);
    if (it != entries_.end()) forget(it);
    over_photo_bound_ = photos_ > limits_.photos || bytes_ > limits_.bytes;
    wait_ = FIRST_RETRY;  // the service answers again
    resume_ = {};
    publish();
    changed_.notify_all();  // the next entry may go
}

void Outbox::discard(const Entry& entry) {
    quorvin_core::MutexLock lock(mutex_);
    claimed_ = false;
    changed_.notify_all();
    remove_files(entry, true);
    auto it = entries_.find(entry.seq);
    if (it == entries_.end()) return;
    forget(it);
    publish();
}

Outbox::Erased Outbox::erase(const Erasure& erasure) {
    quorvin_core::MutexLock lock(mutex_);
    Erased out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Photo* p = photo_of(it->second.entry);
        if (!p) {
            ++it;
            continue;
        }
        std::error_code ec;
        auto made = p->made;
        if (!made) made = fs::last_write_time(photo_path(it->second.entry), ec);
        if (ec) made = fs::file_time_type::min();  // gone already: made long ago
        if (!erasure.covers(p->fields.uuid, *made)) {
            ++it;
            continue;
        }
        // Its delivery, if on its way, ends without keeping it; one handed to the service
        // before (an answer lost, a restart) may have arrived there.
        if (it->second.in_flight || p->handed) ++out.in_flight;
        if (remove_files(it->second.entry, true))
            ++out.photos;
        else
            out.failed.push_back(p->fields.uuid);  // never delivered in this run all the same
        auto next = std::next(it);
        forget(it);
        it = next;
    }
    if (out.photos) webapi::WEB_STATS().photos_erased.fetch_add(out.photos, std::memory_order_relaxed);
    publish();
    changed_.notify_all();
    return out;
}

void Outbox::handing(const Entry& entry) {
    const Photo* p = photo_of(entry);
    if (!p || p->handed) return;
    quorvin_core::MutexLock lock(mutex_);
    auto it = entries_.find(entry.seq);
    if (it == entries_.end()) return;  // erased meanwhile: its record must not come back
    Photo& kept = std::get<Photo>(it->second.entry.what);
    if (kept.handed) return;
    kept.handed = true;
    try {
        write_atomically(record_path(entry.seq), record_text(it->second.entry));
    } catch (const std::exception& e) {
        // Kept in memory: an erasure in this run still says the service may have it.
        logger()->warn("Cannot note in the outbox that photo {} is being sent: {}", p->fields.uuid.text(),
                       quorvin_core::long_form(e));
    }
}

void Outbox::failed(const Entry& entry, bool unreachable) {
    quorvin_core::MutexLock lock(mutex_);
    claimed_ = false;
    changed_.notify_all();
    auto now = Clock::now();
    if (unreachable && resume_ <= now) {
        resume_ = now + wait_;
        wait_ = std::min<std::chrono::seconds>(wait_ * 2, LAST_RETRY);
    }
    auto it = entries_.find(entry.seq);
    if (it == entries_.end()) return;
    it->second.in_flight = false;
    if (const Photo* p = photo_of(it->second.entry); p && !unreachable) {
        // A retake came while this one was on its way: the newer one goes in its place.
        auto newer = std::find_if(std::next(it), entries_.end(), [&](auto& kv) {
            const Photo* q = photo_of(kv.second.entry);
            return q && q->fields.uuid == p->fields.uuid;
        });
        if (newer != entries_.end()) {
            it->second.refused = true;
            supersede(p->fields.uuid, newer->first);
            publish();
            return;
        }
    }
    if (unreachable) return;
    it->second.refused = true;
    it->second.due = now + it->second.wait;
    it->second.wait = std::min<std::chrono::seconds>(it->second.wait * 2, LAST_RETRY);
}

bool Outbox::holds(uint64_t seq) const {
    quorvin_core::MutexLock lock(mutex_);
    // True for an entry in flight as well; false once it was delivered, discarded, erased or
    // dropped.
    return entries_.count(seq) != 0;
}

size_t Outbox::photos() const {
    quorvin_core::MutexLock lock(mutex_);
    return photos_;
}

size_t Outbox::events() const {
    quorvin_core::MutexLock lock(mutex_);
    return entries_.size() - photos_;
}

}  // namespace quorvin_networking::outbox
