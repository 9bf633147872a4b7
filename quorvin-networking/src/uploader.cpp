// The uploader: the outbox and the direct records to the web service, one at a time.
#include "quorvin_networking/uploader.hpp"

#include "quorvin_networking/tracker.hpp"

#include <thread>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::webapi {

using quorvin_core::fail;
using quorvin_core::long_form;

namespace {
// Delivers outbox entries and direct records to the web service from one loop in run(), one per
// step, so nothing is sent in parallel. step() keeps the two sources in sequence order: a direct
// record waits while holds_before() reports entries before it. Outbox entries go through
// deliver(), which reports the result back to the outbox and counts it; direct records go through
// perform(), which logs a failure and drops the record. DirectQueue has its own mutex, while the
// uploader's down_since_ and next_retention_ are used from the loop without one.
std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get("quorvin_networking::webapi"); }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// Takes the record by value, so it is gone after this one try, whatever the outcome. track(),
// email() and email_file() log their own sending failures; the photo calls throw, so their
// branches catch here and keep the loop running.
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
                    // With neither extra data nor an e-mail, upload_photo() leaves the "extra" key
                    // out of the body altogether.
                    api.photo_full(*r.frame, r.region, std::nullopt, std::nullopt, r.access_code, r.uuid);
                } catch (const std::exception& e) {
                    logger()->error("Error sending photo {} - {}: {}", r.access_code.value_or(""), r.uuid.text(),
                                    long_form(e));
                }
            } else if constexpr (std::is_same_v<R, std::shared_ptr<Track::Erase>>) {
                r->done.set_value({});  // nothing is kept without the tracker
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
    quorvin_core::MutexLock lock(mutex_);
    records_.emplace_back(seq, std::move(record));
}

// Returns a copy of the oldest record's number, so nothing points into the queue once the lock is
// released. The record itself stays until pop().
std::optional<uint64_t> DirectQueue::front() const {
    quorvin_core::MutexLock lock(mutex_);
    if (records_.empty()) return std::nullopt;
    return records_.front().first;
}

std::optional<Track> DirectQueue::pop() {
    quorvin_core::MutexLock lock(mutex_);
    if (records_.empty()) return std::nullopt;
    Track t = std::move(records_.front().second);
    records_.pop_front();
    return t;
}

// Does not return in normal running. Settings are read once into the client, so a later change to
// them does not reach it.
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

// Handles at most one item per call. With a direct record numbered 7, the outbox is asked first
// whether it holds anything before 7; if so, next() gets 7 as its bound. Without a direct record
// the bound is UINT64_MAX, the largest number possible.
void Uploader::step(const WebApi& api) {
    // A direct record goes once every entry before it has gone (or waits alone after a
    // refusal); until then the outbox's entries before it go first.
    std::optional<uint64_t> direct = direct_->front();
    if (direct && !outbox_->holds_before(*direct)) {
        // pop() locks anew after front(), so its result is tested and not assumed.
        if (auto record = direct_->pop()) perform(api, std::move(*record));
        return;
    }
    if (std::optional<outbox::Entry> entry = outbox_->next(std::chrono::seconds(1), direct.value_or(UINT64_MAX)))
        deliver(api, *entry);
}

// Does nothing when no retention is set: delivered photos are then kept.
void Uploader::apply_retention() {
    if (!settings_.photo_retention) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next_retention_) return;
    // Moved on before the removal is tried, so a folder that cannot be read is logged once an hour
    // and not on every pass of the loop.
    next_retention_ = now + std::chrono::hours(1);
    // For the log only: from_config() stores 24 hours for each day, so 30 days are held as 720 and
    // divided back to 30.
    auto days = settings_.photo_retention->count() / 24;
    try {
        // The cut-off is taken from the file clock, since file times cannot be compared with the
        // steady clock that paces the runs.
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
    auto started = std::chrono::steady_clock::now();
    try {
        if (photo) {
            std::string jpeg;
            try {
                jpeg = outbox_->read_photo(entry);
            } catch (const std::exception& e) {
                std::error_code ec;
                if (!std::filesystem::exists(outbox_->photo_file(entry), ec) && !ec) {
                    // Erased on request just now, or lost: it can never be delivered.
                    if (outbox_->holds(entry.seq))
                        logger()->error("Photo {} of the outbox is lost: {}", photo->fields.uuid.text(), long_form(e));
                    outbox_->discard(entry);
                } else {
                    // The file is there but cannot be read now (EIO, EMFILE): it waits, in order.
                    logger()->error("Cannot read photo {} of the outbox: {}; trying again later",
                                    photo->fields.uuid.text(), long_form(e));
                    outbox_->failed(entry, true);
                }
                return;
            }
            outbox_->handing(entry);
            api.with_stall(stall_).upload_photo(jpeg, photo->fields);
            stats.photos_delivered.fetch_add(1, std::memory_order_relaxed);
        } else {
            const auto& event = std::get<outbox::Event>(entry.what);
            api.with_stall(stall_).send_event(event.name, event.meta, event.idempotency_key);
            stats.events_sent.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const std::exception& e) {
        const bool unreachable = dynamic_cast<const Unreachable*>(&e) != nullptr;
        const bool try_later = dynamic_cast<const TryLater*>(&e) != nullptr;
        (photo ? stats.photos_failed : stats.events_failed).fetch_add(1, std::memory_order_relaxed);
        stats.error(long_form(e));
        if (unreachable && std::chrono::steady_clock::now() - started >= stall_ - std::chrono::milliseconds(500) &&
            stall_ < MAX_STALL) {
            // Given up for slowness: a service that answers, only late, gets longer next time
            // (its Idempotency-Key makes the repeated request harmless).
            stall_ = std::min(stall_ * 2, MAX_STALL);
            logger()->warn("The web service answered nothing for {} s; the next requests wait up to {} s",
                           stall_.count() / 2, stall_.count());
        }
        if (!unreachable && !try_later) {
            // The service refused it for good: this entry waits, the others go on.
            if (!photo)
                logger()->error("Error sending the tracking event '{}': {}; trying again later",
                                quorvin_utils::cut_for_log(std::get<outbox::Event>(entry.what).name), long_form(e));
            else if (!photo->fields.extra)  // a photo with an access code (its record has no extra data)
                logger()->error("Error sending photo {} - {}: {}; trying again later",
                                photo->fields.access_code.value_or(""), photo->fields.uuid.text(), long_form(e));
            else
                logger()->error("Error sending photo: {}; trying again later", long_form(e));
        } else if (!down_since_) {
            down_since_ = std::chrono::steady_clock::now();
            logger()->error("The web service {} ({}); {} photos and {} events wait in {} and are "
                            "tried again from 5 s to every 5 minutes",
                            try_later ? "asks to try later" : "does not answer", long_form(e), outbox_->photos(),
                            outbox_->events(), outbox_->folder().string());
        }
        outbox_->failed(entry, unreachable || try_later);
        return;
    }
    outbox_->delivered(entry);
    if (stall_ > settings_.stall && std::chrono::steady_clock::now() - started < stall_ / 4)
        stall_ = std::max(settings_.stall, stall_ / 2);  // quick again: a silent service is noticed sooner
    if (down_since_) {
        logger()->info("The web service answers again after {:.0f} s; delivering the {} waiting entries",
                       seconds_since(*down_since_), outbox_->photos() + outbox_->events());
        down_since_.reset();
    }
}

}  // namespace quorvin_networking::webapi
