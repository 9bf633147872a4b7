// The tracker, the uploader and the heartbeat: the web service's traffic on its own threads.
#include "quorvin_networking/tracker.hpp"

#include <algorithm>
#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/photo.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_core::long_form;
using quorvin_utils::cut_for_log;

namespace {
constexpr const char* TARGET = "quorvin_networking::webapi";
std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get(TARGET); }

struct TrackRegistry {
    std::mutex mutex;
    std::optional<quorvin_core::Sender<Track>> sender;
};
TrackRegistry& TRACK() {
    static TrackRegistry r;
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

void WebStats::error(std::string text) {
    std::lock_guard lock(mutex_);
    last_ = LastError{std::move(text), std::chrono::system_clock::now()};
}

std::optional<WebStats::LastError> WebStats::last_error() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void WebStats::request(std::string_view url, Outcome outcome, double seconds) {
    size_t kind = 0;  // tracking
    if (url.find("/api/tracking/heartbeat/") != std::string_view::npos)
        kind = 4;
    else if (url.find("/api/upload/") != std::string_view::npos)
        kind = url.size() >= 8 && url.substr(url.size() - 8) == "/finish/" ? 3 : 2;
    else if (url.find("/api/email/") != std::string_view::npos)
        kind = 1;
    requests[kind][static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    request_seconds.Observe(seconds);
}

WebStats& WEB_STATS() {
    static WebStats stats;
    return stats;
}

void perform(const WebApi& api, Track record) {
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Track::Event>) {
                api.track(r.name, r.meta);
            } else if constexpr (std::is_same_v<R, Track::EmailMsg>) {
                api.email(r.to, r.template_id, r.content);
            } else if constexpr (std::is_same_v<R, Track::EmailFile>) {
                api.email_file(r.to, r.template_id, r.content, r.path, r.attachment_name, r.mime);
            } else if constexpr (std::is_same_v<R, Track::PhotoFull>) {
                try {
                    if (!r.frame) fail("The photo record holds no picture");
                    api.photo_full(*r.frame, r.region, r.extra, r.email, std::nullopt, r.uuid);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo: {}", long_form(e));
                }
            } else if constexpr (std::is_same_v<R, Track::PhotoCode>) {
                try {
                    if (!r.frame) fail("The photo record holds no picture");
                    api.photo_full(*r.frame, r.region, std::nullopt, std::nullopt, r.access_code, r.uuid);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo {} - {}: {}", r.access_code.value_or(""), r.uuid.text(),
                                    long_form(e));
                }
            } else {
                try {
                    api.photo_data(r.upload_id, r.body, r.email);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo {} form data: {}", r.upload_id, long_form(e));
                }
            }
        },
        record.v);
}

void DirectQueue::push(uint64_t seq, Track record) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(seq, std::move(record));
}

std::optional<uint64_t> DirectQueue::front() const {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    return records_.front().first;
}

std::optional<Track> DirectQueue::pop() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    Track t = std::move(records_.front().second);
    records_.pop_front();
    return t;
}

std::optional<Tracker> Tracker::init(std::optional<Settings> settings) {
    std::lock_guard lock(TRACK().mutex);
    if (TRACK().sender) return std::nullopt;
    Settings s = settings.value_or(Settings::from_config());
    std::shared_ptr<outbox::Outbox> box;
    if (s.instance != 0) {
        if (s.photo_dir.empty()) fail("Cannot find the directory of the running executable for the photo folder");
        box = std::make_shared<outbox::Outbox>(s.photo_dir);
    }
    auto [tx, rx] = quorvin_core::make_channel<Track>();
    TRACK().sender = std::move(tx);
    return Tracker(std::move(rx), std::move(s), std::move(box));
}

quorvin_core::Sender<Track> get_track_channel() {
    std::lock_guard lock(TRACK().mutex);
    if (!TRACK().sender) fail("The Track channel does not exist yet: the tracker was never created");
    return *TRACK().sender;
}

void Tracker::run() {
    for (;;) {
        std::optional<Track> record = records_.recv_timeout(RETRY_WRITE);
        if (!record && records_.disconnected()) fail("The Track channel was closed");
        flush();
        if (record && settings_.instance != 0) take(std::move(*record));
    }
}

void Tracker::take(Track record) {
    auto photo = [&](const std::shared_ptr<const VideoFrame>& frame, const std::optional<quorvin_utils::Crop>& region,
                     PhotoFields fields) {
        std::string jpeg;
        try {
            if (!frame) fail("The photo record holds no picture");
            jpeg = compose_jpeg(*frame, region);
        } catch (const std::exception& e) {
            logger()->error("Error sending photo: {}", long_form(e));
            WEB_STATS().photos_failed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        keep(Pending{std::pair{std::move(jpeg), outbox::Photo{std::move(fields), utc_date()}}});
    };
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Track::Event>) {
                keep(Pending{outbox::Event{std::move(r.name), std::move(r.meta)}});
            } else if constexpr (std::is_same_v<R, Track::PhotoFull>) {
                photo(r.frame, r.region, PhotoFields{r.uuid.value_or(Uuid::v4()), std::nullopt, r.extra, r.email});
            } else if constexpr (std::is_same_v<R, Track::PhotoCode>) {
                photo(r.frame, r.region, PhotoFields{r.uuid, r.access_code, std::nullopt, std::nullopt});
            } else {
                // E-mails and upload finishes are sent once, in their turn.
                direct_->push(outbox_->reserve_seq(), Track{std::move(r)});
                outbox_->poke();
            }
        },
        record.v);
}

size_t Tracker::Pending::bytes() const {
    if (auto* e = std::get_if<outbox::Event>(&what)) return RECORD_OVERHEAD + e->name.size() + e->meta.dump().size();
    return RECORD_OVERHEAD + std::get<1>(what).first.size();
}

void Tracker::write(const Pending& p) {
    if (auto* e = std::get_if<outbox::Event>(&p.what))
        outbox_->add_event(*e);
    else {
        auto& [jpeg, photo] = std::get<std::pair<std::string, outbox::Photo>>(p.what);
        outbox_->add_photo(jpeg, photo);
    }
}

// A record goes to disk, after any that wait in memory, or joins them.
void Tracker::keep(Pending p) {
    if (in_memory_.empty()) {
        try {
            write(p);
            return;
        } catch (const std::exception& e) {
            logger()->error("{}; kept in memory and written later", long_form(e));
            WEB_STATS().error(long_form(e));
        }
    } else if (p.is_photo()) {
        logger()->warn("A photo waits in memory behind {} records ({} bytes) that the outbox {} could not take yet",
                       in_memory_.size(), in_memory_bytes_, outbox_->folder().string());
    }
    make_room(p.bytes());
    in_memory_bytes_ += p.bytes();
    if (p.is_photo()) WEB_STATS().photos_in_memory.fetch_add(1, std::memory_order_relaxed);
    in_memory_.push_back(std::move(p));
    WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
}

void Tracker::make_room(size_t bytes) {
    auto drop = [&](std::deque<Pending>::iterator it) {
        in_memory_bytes_ -= it->bytes();
        if (it->is_photo()) {
            logger()->error("The disk refuses records for too long: a photo lost ({} bytes wait in memory)",
                            in_memory_bytes_);
            WEB_STATS().photos_lost.fetch_add(1, std::memory_order_relaxed);
            WEB_STATS().photos_in_memory.fetch_sub(1, std::memory_order_relaxed);
        } else {
            logger()->error("The disk refuses records for too long: a tracking event lost");
            WEB_STATS().events_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        in_memory_.erase(it);
    };
    while (!in_memory_.empty() && in_memory_bytes_ + bytes > MEMORY_BUDGET) {
        auto event = std::find_if(in_memory_.begin(), in_memory_.end(), [](const Pending& p) { return !p.is_photo(); });
        drop(event != in_memory_.end() ? event : in_memory_.begin());
    }
}

void Tracker::flush() {
    while (!in_memory_.empty()) {
        try {
            write(in_memory_.front());
        } catch (const std::exception&) {
            return;  // still no room; logged when the record was kept
        }
        in_memory_bytes_ -= in_memory_.front().bytes();
        if (in_memory_.front().is_photo()) WEB_STATS().photos_in_memory.fetch_sub(1, std::memory_order_relaxed);
        in_memory_.pop_front();
        WEB_STATS().memory_bytes.store(in_memory_bytes_, std::memory_order_relaxed);
        if (in_memory_.empty()) logger()->info("Records kept in memory are written to the outbox again");
    }
}

void Uploader::run() {
    WebApi api(settings_);
    if (!outbox_) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // instance 0: nothing to deliver
    }
    for (;;) {
        apply_retention();
        step(api);
    }
}

void Uploader::step(const WebApi& api) {
    // A direct record goes once every entry before it has gone (or waits alone after a
    // refusal); until then the outbox's entries before it go first.
    std::optional<uint64_t> direct = direct_->front();
    if (direct && !outbox_->holds_before(*direct)) {
        if (auto record = direct_->pop()) perform(api, std::move(*record));
        return;
    }
    if (std::optional<outbox::Entry> entry = outbox_->next(std::chrono::seconds(1), direct.value_or(UINT64_MAX)))
        deliver(api, *entry);
}

void Uploader::apply_retention() {
    if (!settings_.photo_retention) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next_retention_) return;
    next_retention_ = now + std::chrono::hours(1);
    auto days = settings_.photo_retention->count() / 24;
    try {
        size_t removed = outbox::remove_delivered_photos(
            settings_.photo_dir, std::filesystem::file_time_type::clock::now() - *settings_.photo_retention);
        logger()->info("Removed {} delivered photos older than {} days from {}", removed, days,
                       settings_.photo_dir.string());
    } catch (const std::exception& e) {
        logger()->error("Cannot apply the photo retention of {} days: {}", days, quorvin_core::long_form(e));
    }
}

void Uploader::deliver(const WebApi& api, const outbox::Entry& entry) {
    auto& stats = WEB_STATS();
    const auto* photo = std::get_if<outbox::Photo>(&entry.what);
    try {
        if (photo) {
            std::string jpeg;
            try {
                jpeg = outbox_->read_photo(entry);
            } catch (const std::exception& e) {
                logger()->error("Photo {} of the outbox is lost: {}", photo->fields.uuid.text(), long_form(e));
                outbox_->discard(entry);
                return;
            }
            api.upload_photo(jpeg, photo->fields);
            stats.photos_delivered.fetch_add(1, std::memory_order_relaxed);
        } else {
            const auto& event = std::get<outbox::Event>(entry.what);
            api.send_event(event.name, event.meta);
            stats.events_sent.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const std::exception& e) {
        bool unreachable = dynamic_cast<const Unreachable*>(&e) != nullptr;
        (photo ? stats.photos_failed : stats.events_failed).fetch_add(1, std::memory_order_relaxed);
        stats.error(long_form(e));
        if (!unreachable) {
            // The service answered, but not as it should: this entry waits, the others go on.
            logger()->error("Error sending photo: {}; trying again later", long_form(e));
        } else if (!down_since_) {
            down_since_ = std::chrono::steady_clock::now();
            logger()->error(
                "The web service does not answer ({}); {} photos and {} events wait in {} and are "
                "tried again from 5 s to every 5 minutes",
                long_form(e), outbox_->photos(), outbox_->events(), outbox_->folder().string());
        }
        outbox_->failed(entry, unreachable);
        return;
    }
    outbox_->delivered(entry);
    if (down_since_) {
        logger()->info("The web service answers again after {:.0f} s; delivering the {} waiting entries",
                       seconds_since(*down_since_), outbox_->photos() + outbox_->events());
        down_since_.reset();
    }
}

void Heartbeat::run() {
    WebApi api(settings_.value_or(Settings::from_config()));
    uint64_t failures = 0;
    for (;;) {
        try {
            api.heartbeat();
            if (failures) logger()->info("Heartbeat delivered again after {} failed", failures);
            failures = 0;
        } catch (const std::exception& e) {
            if (failures++ == 0) logger()->warn("Heartbeat failed: {}; reporting again when it recovers", long_form(e));
            WEB_STATS().heartbeats_failed.fetch_add(1, std::memory_order_relaxed);
        }
        std::this_thread::sleep_for(period_);
    }
}

}  // namespace quorvin_networking::webapi
