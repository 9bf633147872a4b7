// Command and message bodies, and the interaction state.
#include "halvo/state.hpp"

#include "halvo/crop.hpp"
#include "quorvin_networking/erasure.hpp"
#include "quorvin_networking/tracker.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/json.hpp"

namespace halvo::state {

using quorvin_networking::webapi::Track;

// Picks the variant by the "command" tag. A missing key or a wrong type throws from the JSON
// library, an unknown tag throws invalid_argument, and in each case c keeps its earlier value. The
// meta of an event is itself a string of JSON text, which set_command parses later.
void from_json(const Json& j, UnityCommand& c) {
    const std::string tag = j.at("command").get<std::string>();
    if (tag == "activation")
        c.v = UnityCommand::Activation{};
    else if (tag == "photo")
        c.v = UnityCommand::Photo{};
    else if (tag == "confirmation")
        c.v = UnityCommand::Confirmation{};
    else if (tag == "event")
        c.v = Event{j.at("name").get<std::string>(), j.at("meta").get<std::string>()};
    else
        throw std::invalid_argument("unknown variant `" + tag +
                                    "`, expected one of `activation`, `photo`, `confirmation`, `event`");
}

namespace {
// Lets the JSON writer add the quotes and escapes, so a"b becomes "a\"b". Invalid UTF-8 is
// replaced, since the default handler would throw while a command is only being printed.
std::string quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

// The last branch takes whatever is not one of the three plain commands and needs name and meta
// members, so a new variant without them fails to compile here.
std::string debug_form(const UnityCommand& c) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UnityCommand::Activation>)
                return "Activation";
            else if constexpr (std::is_same_v<V, UnityCommand::Photo>)
                return "Photo";
            else if constexpr (std::is_same_v<V, UnityCommand::Confirmation>)
                return "Confirmation";
            else
                return "Event(Event { name: " + quoted(v.name) + ", meta: " + quoted(v.meta) + " })";
        },
        c.v);
}

void to_json(nlohmann::ordered_json& j, const UnityMessage& m) {
    // The ordered type keeps "message" ahead of "hands_up" in the output; the plain JSON type
    // would sort the keys.
    j = nlohmann::ordered_json{{"message", m.kind == UnityMessage::Kind::Activation ? "activation" : "confirmation"},
                               {"hands_up", m.hands_up}};
}

// Delegates with an empty track_event and fills it in afterwards, once track_ is set. The lambda
// keeps its own copy of the sender and does not refer to this object.
State::State(quorvin_core::Sender<UnityMessage> messages, view::Board& board)
    : State(std::move(messages), quorvin_networking::webapi::get_track_channel(), nullptr, board) {
    // Tracking events travel as records to the tracker, like photos: the interaction
    // thread never waits for the web service.
    track_event_ = [track = track_](const std::string& name, const Json& meta) {
        track.send(Track{Track::Event{name, meta}});
    };
}

State::State(quorvin_core::Sender<UnityMessage> messages, quorvin_core::Sender<Track> track, TrackEvent track_event,
             view::Board& board)
    : track_(std::move(track)), track_event_(std::move(track_event)), messages_(std::move(messages)), board_(board) {}

InteractionStats& INTERACTION_STATS() {
    static InteractionStats stats;
    return stats;
}

void InteractionStats::loop_passed() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Relaxed order is enough: the time stands alone and publishes no other data.
    loop_pass_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), std::memory_order_relaxed);
}

// Seconds since loop_passed last ran. The stored value 0 stands for no pass yet and gives nullopt.
// With 10000 stored and a clock at 12500 ms the age is 2.5.
std::optional<double> InteractionStats::loop_age_s() const {
    int64_t at = loop_pass_ms.load(std::memory_order_relaxed);
    if (!at) return std::nullopt;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(now.count() - at) / 1000.0;
}

// The order has to match set_command, which stores the variant index plus one: 0 is the state
// before the first command, and index 0, Activation, becomes 1, "activation". Numbers outside the
// table give "unknown".
const char* phase_name(int phase) {
    static constexpr const char* names[] = {"start", "activation", "photo", "confirmation", "event"};
    return phase >= 0 && phase < 5 ? names[phase] : "unknown";
}

// Makes the command current, counts it and runs its effects. It sends no UnityMessage itself:
// Activation only marks one as pending, and apply_message_rule sends it.
void State::set_command(UnityCommand command) {
    command_ = std::move(command);
    auto& stats = INTERACTION_STATS();
    stats.phase.store(static_cast<int>(command_.v.index()) + 1, std::memory_order_relaxed);
    // One counter for each variant, so the commands array needs as many entries as UnityCommand
    // has alternatives.
    stats.commands[command_.v.index()].fetch_add(1, std::memory_order_relaxed);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UnityCommand::Activation>) {
                session_ = quorvin_networking::webapi::Uuid::v4();
                hands_ = 0;
                board_.verdict(0);
                // Makes the next apply_message_rule send an activation message with hands down,
                // even before any hands are reported.
                pending_ = true;
                photo_.reset();  // a new visitor never gets the last one's photo
                stats.sessions.fetch_add(1, std::memory_order_relaxed);
            } else if constexpr (std::is_same_v<V, UnityCommand::Photo>) {
                track_event_("start", Json::object());
            } else if constexpr (std::is_same_v<V, UnityCommand::Confirmation>) {
                track_event_("photo", Json::object());
                // Checked at the moment of sending, with the session and the time the photo was
                // made, so an erasure requested after the capture still holds the photo back.
                if (photo_ && quorvin_networking::erasure::erased(session_, photo_made_)) {
                    quorvin_core::log::get("halvo::state")->info("The photo of {} was erased on request: not sent",
                                                                 session_.text());
                } else if (photo_) {
                    stats.photos.fetch_add(1, std::memory_order_relaxed);
                    // The record shares the kept picture and names the region to keep; the
                    // region is fitted to the picture when the photo is composed.
                    track_.send(
                        Track{Track::PhotoFull{photo_, Json::object(), std::nullopt, session_, crop::video_crop()}});
                } else {
                    quorvin_core::log::get("halvo::state")->warn("No captured photo");
                }
            } else {
                Json meta;
                try {
                    // Text that does not parse costs only the details: the event still goes out
                    // under its name with an empty object.
                    meta = quorvin_utils::json::parse(v.meta);
                } catch (const std::exception&) {
                    meta = Json::object();
                }
                track_event_(v.name, meta);
            }
        },
        command_.v);
}

// Marks a message as pending on each report, even when the count has not changed. Reports that
// come before the next apply_message_rule merge into one message with the latest count.
void State::report_hands(unsigned count) {
    hands_ = count;
    INTERACTION_STATS().hands_raised.store(count, std::memory_order_relaxed);
    board_.verdict(count);
    pending_ = true;
}

// Activation: "activation" messages; Photo: "confirmation" messages; other commands
// send nothing and keep the change pending.
void State::apply_message_rule() {
    if (!pending_) return;
    std::optional<UnityMessage::Kind> kind;
    if (std::holds_alternative<UnityCommand::Activation>(command_.v))
        kind = UnityMessage::Kind::Activation;
    else if (std::holds_alternative<UnityCommand::Photo>(command_.v))
        kind = UnityMessage::Kind::Confirmation;
    if (!kind) return;
    // The count is reduced to a yes or no here: one hand and three hands both send true.
    messages_.send(UnityMessage{*kind, hands_ != 0});
    INTERACTION_STATS().messages.fetch_add(1, std::memory_order_relaxed);
    board_.message(std::string(*kind == UnityMessage::Kind::Activation ? "activation" : "confirmation") +
                          (hands_ != 0 ? ", hands up" : ", hands down"));
    // Cleared only after a send. A change reported during Confirmation or Event thus waits until a
    // Photo command lets it through, or an Activation resets the hands first.
    pending_ = false;
}

}  // namespace halvo::state
