// The journey board.
#include "halvo/view/board.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "quorvin_networking/erasure.hpp"
#include "quorvin_utils/text.hpp"

namespace halvo::view {

namespace {

// Keeps a bounded list of journey lines and the latest photo, all behind one mutex, for readers
// that may be on other threads. command and message both add their text through line, which stamps
// it with the local time of day to the millisecond; journey copies the lines out as JSON, and
// last_photo shares the picture unless its session's photo has been erased.
std::string clock_text() {
    auto now = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

}  // namespace

void Board::line(const char* kind, std::string text) {
    // Cutting the text and building the entry happen before the lock is taken, which keeps the
    // time under it short.
    if (text.size() > JOURNEY_TEXT) text = quorvin_utils::cut_for_log(text, JOURNEY_TEXT);
    Json entry = {{"at", clock_text()}, {"kind", kind}, {"text", std::move(text)}};
    quorvin_core::MutexLock lock(mutex_);
    lines_.push_back(std::move(entry));
    while (lines_.size() > JOURNEY_LINES) lines_.pop_front();
}

void Board::command(std::string text, std::string session) {
    {
        // The inner block releases the mutex before line takes it again; holding it across that
        // call would lock it twice on one thread.
        quorvin_core::MutexLock lock(mutex_);
        session_ = std::move(session);
    }
    line("command", std::move(text));
}

void Board::message(std::string text) { line("message", std::move(text)); }

void Board::photo(std::shared_ptr<const quorvin_utils::VideoFrame> picture, std::string session) {
    quorvin_core::MutexLock lock(mutex_);
    photo_ = std::move(picture);
    photo_session_ = std::move(session);
    // The picture, session and time change under one lock because last_photo judges erasure by the
    // session and time together.
    photo_made_ = quorvin_networking::erasure::Made::now();
    ++photo_number_;
}

Json Board::journey() const {
    quorvin_core::MutexLock lock(mutex_);
    Json lines = Json::array();
    for (const auto& l : lines_) lines.push_back(l);
    return Json{{"session", session_.empty() ? Json(nullptr) : Json(session_)}, {"lines", std::move(lines)}};
}

std::pair<std::shared_ptr<const quorvin_utils::VideoFrame>, uint64_t> Board::last_photo() const {
    quorvin_core::MutexLock lock(mutex_);
    quorvin_networking::webapi::Uuid id;
    // Erasure is checked at each call. An erased photo gives a null picture, but still its number.
    if (photo_ && quorvin_networking::webapi::Uuid::parse(photo_session_, id) &&
        quorvin_networking::erasure::erased(id, photo_made_))
        return {nullptr, photo_number_};
    return {photo_, photo_number_};
}

}  // namespace halvo::view
