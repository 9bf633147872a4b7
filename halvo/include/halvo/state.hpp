// The conversation with the front-end: command and message bodies, and the State that
// remembers the last command, the session, the photo and the hand state to report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "halvo/view/board.hpp"
#include "quorvin_core/channel.hpp"
#include "quorvin_networking/erasure.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_utils/videoframe.hpp"

namespace halvo::state {

using Json = nlohmann::json;

struct Event {
    std::string name;
    std::string meta;  // itself a JSON text
};

// What the front-end sends: {"command":"activation"|"photo"|"confirmation"} or
// {"command":"event","name":..,"meta":..}. Unknown members are ignored.
struct UnityCommand {
    struct Activation {};
    struct Photo {};
    struct Confirmation {};
    std::variant<Activation, Photo, Confirmation, Event> v;
};
void from_json(const Json& j, UnityCommand& c);
// The debugging form written in "Command recv: {}": Activation, Event { name: "n", meta: "m" }.
// Outside text can be long: cut it with quorvin_utils::cut_for_log before logging.
std::string debug_form(const UnityCommand& c);

// What the controller sends: {"message":"activation"|"confirmation","hands_up":bool}.
struct UnityMessage {
    enum class Kind { Activation, Confirmation } kind;
    bool hands_up;
};
void to_json(nlohmann::ordered_json& j, const UnityMessage& m);

// The interaction's counters for the kiosk's health report and metrics: the phase of the
// journey (the last command), sessions started, photos confirmed, commands by kind
// (COMMAND_NAMES) and messages sent, the hands raised and the presence as the loop last saw
// them, and when the loop last ran. Written by the interaction thread.
inline constexpr const char* COMMAND_NAMES[] = {"activation", "photo", "confirmation", "event"};
struct InteractionStats {
    enum Phase { Start, Activation, Photo, Confirmation, Event };
    std::atomic<int> phase{Start};
    std::atomic<uint64_t> sessions{0};
    std::atomic<uint64_t> photos{0};
    std::atomic<uint64_t> commands[std::size(COMMAND_NAMES)] = {};
    std::atomic<uint64_t> messages{0};
    std::atomic<unsigned> hands_raised{0};
    std::atomic<bool> visitor_present{false};
    // When a person was last seen present, in seconds since 1970 (0: never).
    std::atomic<int64_t> last_presence_s{0};
    // Steady-clock time of the loop's last pass, in milliseconds (0: never).
    std::atomic<int64_t> loop_pass_ms{0};

    void loop_passed();
    // Seconds since the loop's last pass; nothing before the first.
    std::optional<double> loop_age_s() const;
};
InteractionStats& INTERACTION_STATS();
const char* phase_name(int phase);

class State {
public:
    using TrackEvent = std::function<void(const std::string& name, const Json& meta)>;

    // Takes a sender of the Track channel (the web-service group must exist); tracking
    // events are posted on it as records, unless told otherwise. The journey is shown on
    // `board`, which outlives the state.
    State(quorvin_core::Sender<UnityMessage> messages, view::Board& board);
    State(quorvin_core::Sender<UnityMessage> messages, quorvin_core::Sender<quorvin_networking::webapi::Track> track,
          TrackEvent track_event, view::Board& board);

    // Records the command and performs its effects.
    void set_command(UnityCommand command);
    // A change of the raised-hand count reported by the detector.
    void report_hands(unsigned count);
    // Sends at most one message for a pending hand change (see the rule in the source).
    void apply_message_rule();

    // The picture kept at "photo" (shared with the video link, never copied); every
    // "confirmation" posts a record that shares it (none once the photo has been erased on
    // request).
    void set_photo(std::shared_ptr<const quorvin_utils::VideoFrame> photo) {
        photo_ = std::move(photo);
        photo_made_ = quorvin_networking::erasure::Made::now();
    }
    const UnityCommand& command() const { return command_; }
    unsigned hands() const { return hands_; }
    bool pending() const { return pending_; }
    const quorvin_networking::webapi::Uuid& session() const { return session_; }

private:
    quorvin_core::Sender<quorvin_networking::webapi::Track> track_;
    TrackEvent track_event_;
    quorvin_core::Sender<UnityMessage> messages_;
    view::Board& board_;
    UnityCommand command_{UnityCommand::Activation{}};
    std::shared_ptr<const quorvin_utils::VideoFrame> photo_;
    quorvin_networking::erasure::Made photo_made_;
    unsigned hands_ = 0;
    bool pending_ = true;
    quorvin_networking::webapi::Uuid session_ = quorvin_networking::webapi::Uuid::v4();
};

}  // namespace halvo::state
