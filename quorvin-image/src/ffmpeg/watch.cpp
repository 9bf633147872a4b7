// Deadlines for FFmpeg's blocking calls and the reopening schedule of silent streams.
#include "quorvin_image/ffmpeg/watch.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace quorvin_image::ffmpeg {

// Bounds how long a silent or blocking stream can hold up its reader. The interrupt callback ends
// a blocking FFmpeg call by returning 1 once its deadline has passed, and keeps returning 1 after
// it has fired. Reopener keeps the state of one stream's outage: due() decides from the newest
// picture's time and the picture count whether to open again, and the outcome comes back through
// opened(), failed() or unusable(), which set the time of the next try. RepeatedError thins out
// errors that come in quick succession.
int IoDeadline::interrupted(void* self) {
    auto* d = static_cast<IoDeadline*>(self);
    if (d->until_ && SteadyClock::now() >= *d->until_) d->fired_ = true;
    return d->fired_ ? 1 : 0;
}

Reopener::Reopener(std::string name, std::shared_ptr<spdlog::logger> log, SteadyClock::time_point opened)
    : name_(std::move(name)), log_(std::move(log)), alive_(opened) {}

// In an outage a read may last until the next try is due; otherwise until SILENCE has passed since
// the last sign of life.
SteadyClock::time_point Reopener::read_deadline() const { return outage_ ? next_try_ : alive_ + SILENCE; }

bool Reopener::due(SteadyClock::time_point now, std::optional<SteadyClock::time_point> newest, uint64_t pictures) {
    // The time only moves forward, so a picture older than the last started() cannot shorten the
    // wait.
    if (newest && *newest > alive_) alive_ = *newest;
    if (outage_) {
        if (pictures > pictures_at_outage_) {
            double without = std::chrono::duration<double>(now - *outage_).count();
            if (never_seen_)
                log_->info("First pictures from {} after {:.1f} s of waiting", name_, without);
            else
                log_->info("Pictures from {} again after {:.1f} s without", name_, without);
            never_seen_ = false;
            outage_.reset();
            wait_ = std::chrono::seconds(1);
            tries_ = 0;
            return false;
        }
        return now >= next_try_;
    }
    if (now - alive_ < SILENCE) return false;
    // The outage is dated back to the last sign of life, so the duration logged at its end
    // includes the silence before it was noticed.
    outage_ = alive_;
    pictures_at_outage_ = pictures;
    log_->warn("No picture from {} for {} s: reopening the stream", name_, SILENCE.count());
    return true;
}

void Reopener::started(SteadyClock::time_point now) { alive_ = now; }

// The outage state is set before failed() runs, because failed() picks its message by never_seen_.
void Reopener::absent_at_start(SteadyClock::time_point now, const std::string& why) {
    never_seen_ = true;
    outage_ = now;
    pictures_at_outage_ = 0;
    failed(now, why);
}

void Reopener::opened(SteadyClock::time_point now) {
    ++tries_;
    pictures_at_outage_ = 0;  // the new opening's pictures count from nothing
    // Forgetting the reason makes the same one an error in the log again if it returns after this
    // opening.
    unusable_.clear();
    log_->log(spdlog::level::info, "{} {} (try {}); waiting for pictures", never_seen_ ? "Opened" : "Reopened", name_,
              tries_);
    // A stream that opens but stays silent is tried again once it has had its chance.
    next_try_ = now + std::max<SteadyClock::duration>(wait_, SILENCE);
    wait_ = std::min(wait_ * 2, MAX_REOPEN_WAIT);
}

void Reopener::failed(SteadyClock::time_point now, const std::string& why) {
    ++tries_;
    // The first try of an outage is the one warning; the tries after it are information.
    auto level = tries_ == 1 ? spdlog::level::warn : spdlog::level::info;
    if (never_seen_) {
        log_->log(level, "Cannot open {} (try {}): {}; waiting for the camera, next try in {} s", name_, tries_, why,
                  wait_.count());
    } else {
        log_->log(level, "Cannot reopen {} (try {}): {}; next try in {} s", name_, tries_, why, wait_.count());
    }
    next_try_ = now + wait_;
    // From a wait of 1 s, failures in a row are followed by waits of 1, 2, 4 s and so on, up to
    // MAX_REOPEN_WAIT.
    wait_ = std::min(wait_ * 2, MAX_REOPEN_WAIT);
}

void Reopener::unusable(SteadyClock::time_point now, const std::string& why) {
    ++tries_;
    if (why != unusable_) {
        log_->error("Cannot use {}: {}; trying again every {} s", name_, why, MAX_REOPEN_WAIT.count());
        unusable_ = why;
    } else {
        log_->debug("Cannot use {} (try {}): the same again", name_, tries_);
    }
    if (!outage_) {  // an opening at start: waited for like an absent camera
        never_seen_ = true;
        outage_ = now;
    }
    pictures_at_outage_ = 0;
    next_try_ = now + MAX_REOPEN_WAIT;
    wait_ = MAX_REOPEN_WAIT;
}

// Writes left_out only when it returns true. With a period of 10 s, errors at 0, 3, 6 and 12 s are
// reported at 0 and at 12, the latter with 2 left out.
bool RepeatedError::report(SteadyClock::time_point now, uint64_t& left_out) {
    if (reported_ && now - reported_at_ < period_) {
        ++left_out_;
        return false;
    }
    left_out = left_out_;
    left_out_ = 0;
    reported_ = true;
    reported_at_ = now;
    return true;
}

bool is_network_stream(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    return scheme != "file";
}

}  // namespace quorvin_image::ffmpeg
