// Commands, messages and the interaction state's rules.
#include <gtest/gtest.h>

#include "halvo/crop.hpp"
#include "halvo/state.hpp"
#include "quorvin_networking/erasure.hpp"
#include "testsupport/testsupport.hpp"

using namespace halvo::state;
using quorvin_networking::webapi::Track;

// The kinds follow the order of the variant: activation 0, photo 1, confirmation 2, event 3.
// Command names are case-sensitive, surplus keys are ignored, and an event needs both name and
// meta. The meta value is a string that itself holds JSON, not a nested object.
TEST(UnityCommand, JsonForms) {
    struct Case {
        const char* body;
        int kind;  // variant index, -1: unreadable
    } cases[] = {
        {R"({"command":"activation"})", 0},
        {R"({"command":"photo","extra":[1]})", 1},
        {R"({"command":"confirmation"})", 2},
        {R"({"command":"event","name":"tap","meta":"{\"x\":1}"})", 3},
        {R"({"command":"Photo"})", -1},
        {R"({"command":"event","name":"tap"})", -1},
        {R"({"command":"event","meta":"{}"})", -1},
        {R"({"x":1})", -1},
        {R"("photo")", -1},
    };
    for (auto& c : cases) {
        // All the bodies are valid JSON, so a throw comes from the conversion to UnityCommand, and
        // kind then keeps its -1.
        int kind = -1;
        try {
            kind = static_cast<int>(Json::parse(c.body).get<UnityCommand>().v.index());
        } catch (const std::exception&) {}
        EXPECT_EQ(kind, c.kind) << c.body;
    }
    EXPECT_EQ(debug_form(Json::parse(R"({"command":"photo"})").get<UnityCommand>()), "Photo");
    EXPECT_EQ(debug_form(Json::parse(R"({"command":"event","name":"tap","meta":"{}"})").get<UnityCommand>()),
              R"(Event(Event { name: "tap", meta: "{}" }))");
}

// The bodies are compared as text, so key order counts. ordered_json keeps the order of insertion,
// while plain nlohmann::json would sort hands_up before message.
TEST(UnityMessage, BodiesByteForByte) {
    EXPECT_EQ(nlohmann::ordered_json(UnityMessage{UnityMessage::Kind::Activation, true}).dump(),
              R"({"message":"activation","hands_up":true})");
    EXPECT_EQ(nlohmann::ordered_json(UnityMessage{UnityMessage::Kind::Confirmation, false}).dump(),
              R"({"message":"confirmation","hands_up":false})");
}

namespace {
// Holds a State together with the receiving ends of its two channels and a list of the events it
// reports. The event callback captures this, so a Rig has to stay where it was built. The board is
// declared before the state and is therefore destroyed after it.
struct Rig {
    quorvin_core::Receiver<UnityMessage> messages;
    quorvin_core::Receiver<Track> records;
    std::vector<std::pair<std::string, Json>> events;
    halvo::view::Board board;
    std::unique_ptr<State> state;
    Rig() {
        auto [mtx, mrx] = quorvin_core::make_channel<UnityMessage>();
        auto [ttx, trx] = quorvin_core::make_channel<Track>();
        messages = std::move(mrx);
        records = std::move(trx);
        state = std::make_unique<State>(mtx, ttx,
                                        [this](const std::string& n, const Json& m) { events.emplace_back(n, m); },
                                        board);
    }
    // One command followed by one pass of the message rule. hands() does the same for a hand
    // count, so each step of a test is one change and one pass.
    void command(const char* body) {
        state->set_command(Json::parse(body).get<UnityCommand>());
        state->apply_message_rule();
    }
    // Empties the channel without waiting, so the result is what was sent since the previous call.
    // A message has to be queued by the time the rule returns, or it would be missed here.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        std::optional<UnityMessage> m;
        while (messages.try_recv(m) == quorvin_core::TryRecv::Value) out.push_back(nlohmann::ordered_json(*m).dump());
        return out;
    }
    void hands(unsigned n) {
        state->report_hands(n);
        state->apply_message_rule();
    }
};
const char* ACT = R"({"message":"activation","hands_up":false})";
const char* ACT_UP = R"({"message":"activation","hands_up":true})";
const char* CONF_UP = R"({"message":"confirmation","hands_up":true})";
}  // namespace

TEST(State, MessageRule) {
    Rig r;
    r.command(R"({"command":"activation"})");
    // command() has already run the rule once; this second pass, with nothing changed, must add no
    // message.
    r.state->apply_message_rule();
    EXPECT_EQ(r.sent(), std::vector<std::string>{ACT});  // exactly one, not repeated
    r.hands(1);
    r.hands(0);
    EXPECT_EQ(r.sent(), (std::vector<std::string>{ACT_UP, ACT}));
    r.command(R"({"command":"photo"})");
    EXPECT_TRUE(r.sent().empty());  // no change, no message
    // In the photo phase a change of hands goes out as a confirmation message instead of an
    // activation one. The count becomes a yes or no, so two hands give hands_up true just as one
    // does.
    r.hands(2);
    EXPECT_EQ(r.sent(), std::vector<std::string>{CONF_UP});
    r.command(R"({"command":"confirmation"})");
    r.hands(0);
    EXPECT_TRUE(r.sent().empty());  // nothing in this phase; the change stays pending
    EXPECT_TRUE(r.state->pending());
    // The drop from two hands to none was held back during the confirmation phase. The return to
    // activation sends one message with the current state, hands_up false.
    r.command(R"({"command":"activation"})");
    EXPECT_EQ(r.sent(), std::vector<std::string>{ACT});
}

TEST(State, PhotosAndTracking) {
    testsupport::LogCapture log("halvo=warn");
    Rig r;
    r.command(R"({"command":"confirmation"})");
    // A confirmation before any picture was set logs one warning and puts no record in the
    // channel.
    EXPECT_EQ(log.count("No captured photo"), 1u);
    std::optional<Track> none;
    EXPECT_EQ(r.records.try_recv(none), quorvin_core::TryRecv::Empty);
    r.command(R"({"command":"activation"})");
    auto session = r.state->session();
    r.command(R"({"command":"photo"})");
    auto picture = std::make_shared<const quorvin_utils::VideoFrame>(
        quorvin_utils::VideoFrame::raw(1920, 1080, 1920 * 4, std::vector<uint8_t>(1920 * 1080 * 4, 7)));
    // The picture arrives after the photo command and before the confirmations, which need it to
    // build their records.
    r.state->set_photo(picture);
    const auto region = halvo::crop::video_crop();  // the crop in force (other tests in this binary set it)
    // Confirming twice must give two records of the same picture: the first confirmation does not
    // use it up.
    r.command(R"({"command":"confirmation"})");
    r.command(R"({"command":"confirmation"})");
    for (int i = 0; i < 2; ++i) {
        // The ASSERT guards the dereference below. std::get throws if the record is of another
        // kind, which also fails the test.
        auto rec = r.records.recv_timeout(std::chrono::seconds(1));
        ASSERT_TRUE(rec);
        auto& photo = std::get<Track::PhotoFull>(rec->v);
        EXPECT_EQ(photo.frame, picture);  // shared, not copied
        EXPECT_EQ(photo.region, region);
        EXPECT_EQ(photo.uuid, session);
        EXPECT_EQ(photo.extra, Json::object());
        EXPECT_FALSE(photo.email);
    }
    r.command(R"({"command":"event","name":"tap","meta":"not json"})");
    r.command(R"({"command":"event","name":"list","meta":"[1,2]"})");
    // Events come in the order of the commands. A confirmation reports photo, even the first one
    // that had no picture, while the photo command reports nothing and activation reports start.
    // Meta text that does not parse as JSON becomes an empty object; the text [1,2] arrives as a
    // real array.
    std::vector<std::pair<std::string, Json>> want = {{"photo", Json::object()}, {"start", Json::object()},
                                                      {"photo", Json::object()}, {"photo", Json::object()},
                                                      {"tap", Json::object()},   {"list", Json::array({1, 2})}};
    EXPECT_EQ(r.events, want);
    r.command(R"({"command":"activation"})");
    EXPECT_FALSE(r.state->session() == session);  // a new visitor session
    quorvin_core::log::set_directives("");
}

// A photo erased on request while its visitor is still at the kiosk: a later confirmation sends
// nothing and the live view no longer shows it; the next visitor's photo goes as ever.
TEST(State, AnErasedPhotoIsNeitherSentNorShown) {
    Rig r;
    r.command(R"({"command":"activation"})");
    r.command(R"({"command":"photo"})");
    auto picture = std::make_shared<const quorvin_utils::VideoFrame>(
        quorvin_utils::VideoFrame::raw(64, 64, 64 * 4, std::vector<uint8_t>(64 * 64 * 4, 7)));
    // The board gets the picture with the session's text, and the state gets it separately. Both
    // have to tie it to the session for the erasure below to reach them.
    r.board.photo(picture, r.state->session().text());
    r.state->set_photo(picture);
    r.command(R"({"command":"confirmation"})");
    EXPECT_TRUE(r.records.recv_timeout(std::chrono::seconds(1)));
    EXPECT_EQ(r.board.last_photo().first, picture);
    // Only the session is named, and neither the board nor the state is called. Both must take the
    // remembered erasure into account when next asked.
    quorvin_networking::erasure::remember({r.state->session(), std::nullopt});
    EXPECT_EQ(r.board.last_photo().first, nullptr);
    r.command(R"({"command":"confirmation"})");  // a retake's confirmation
    std::optional<Track> none;
    EXPECT_EQ(r.records.try_recv(none), quorvin_core::TryRecv::Empty);
    r.command(R"({"command":"activation"})");
    r.command(R"({"command":"photo"})");
    // The very same picture object is used again under the new session. It is sent and shown, so
    // an erasure binds to the session and not to the frame.
    r.board.photo(picture, r.state->session().text());
    r.state->set_photo(picture);
    r.command(R"({"command":"confirmation"})");
    EXPECT_TRUE(r.records.recv_timeout(std::chrono::seconds(1)));
    EXPECT_EQ(r.board.last_photo().first, picture);
}
