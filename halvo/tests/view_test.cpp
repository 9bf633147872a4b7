// The live view's request checks, landmark placement and journey board.
#include <gtest/gtest.h>

#include "halvo/view/keys.hpp"
#include "halvo/view/view.hpp"

using namespace halvo::view;

// The Bearer scheme matches in any case and wins over the query. With another scheme or an empty
// bearer the query is used, and an empty query counts as no token at all.
TEST(View, TokenFromTheRequest) {
    struct Case {
        const char* authorization;
        const char* query;
        std::optional<std::string> token;
    } cases[] = {
        {"", "", std::nullopt},
        {"Bearer abc", "", "abc"},
        {"bearer abc", "", "abc"},
        {"Bearer abc", "xyz", "abc"},  // the header first
        {"Bearer ", "xyz", "xyz"},     // an empty bearer is no token
        {"Basic YWJj", "", std::nullopt},
        {"Basic YWJj", "abc", "abc"},
        {"", "abc", "abc"},
    };
    for (auto& c : cases) EXPECT_EQ(request_token(c.authorization, c.query), c.token) << c.authorization << c.query;
}

TEST(View, SameTokenOnlyForTheWholeToken) {
    EXPECT_TRUE(same_token("s3cret", "s3cret"));
    // Near misses of several kinds: empty, one character short, one too long, another case, a
    // different last character at equal length, and a very long text.
    const std::string others[] = {"", "s3cre", "s3cret!", "S3cret", "s3cres", std::string(1000, 's')};
    for (const auto& other : others) EXPECT_FALSE(same_token(other, "s3cret")) << other;
    // The length 7 is given explicitly so that the view includes the null byte. A comparison that
    // stopped at the null would wrongly accept it.
    EXPECT_FALSE(same_token(std::string_view("s3cret\0", 7), "s3cret"));
}

TEST(View, LandmarksAcrossTheCrop) {
    quorvin_mediapipe::data::BodyLandmarks body;
    // The crop starts at x 560 and y 279 and is 800 wide and high. So x 960 gives (960 - 560) /
    // 800 = 0.5, and y 300 gives 21 / 800 = 0.02625, written as 0.026. A coordinate that is not a
    // number becomes null without spoiling its partner.
    body.points = {{560, 279}, {1360, 1079}, {960, 679}, {std::nanf(""), 300}};
    quorvin_utils::Crop crop{279, 560, 800, 800};
    Json points = view_points(body, crop);
    EXPECT_EQ(points.dump(), "[[0.0,0.0],[1.0,1.0],[0.5,0.5],[null,0.026]]");
}

TEST(View, BoardKeepsTheLastLinesCut) {
    Board board;
    for (int i = 0; i < 20; ++i) board.command("Photo " + std::to_string(i), "s-" + std::to_string(i));
    board.message(std::string(5000, 'x'));
    Json j = board.journey();
    EXPECT_EQ(j["session"], "s-19");
    ASSERT_EQ(j["lines"].size(), JOURNEY_LINES);
    // Twenty commands and one message make 21 lines. With Photo 9 as the oldest one left, Photo 9
    // to Photo 19 and the message remain, so the test holds only while JOURNEY_LINES is 12.
    EXPECT_EQ(j["lines"][0]["text"], "Photo 9");
    EXPECT_EQ(j["lines"].back()["kind"], "message");
    EXPECT_LT(j["lines"].back()["text"].get<std::string>().size(), 300u);
    // The second value counts the photos given to the board: 0 before the first, 1 after it.
    EXPECT_EQ(board.last_photo().second, 0u);
    board.photo(std::make_shared<const quorvin_utils::VideoFrame>());
    EXPECT_EQ(board.last_photo().second, 1u);
}

TEST(Keys, EachKeyOpensWhatItIsFor) {
    Keys keys(std::string("s3cret"), std::string("m3trics"));
    EXPECT_FALSE(keys.open());
    EXPECT_EQ(keys.role_of_token("s3cret"), Role::Full);
    EXPECT_EQ(keys.role_of_token("m3trics"), Role::Metrics);
    for (std::string_view wrong : {"", "s3cre", "s3crets", "m3tric", "S3CRET"})
        EXPECT_EQ(keys.role_of_token(wrong), Role::None) << wrong;
    // The metrics role opens exactly /metrics and /healthz. Paths are compared whole, so even a
    // trailing slash is refused.
    struct {
        Role role;
        const char* path;
        bool opened;
    } cases[] = {
        {Role::Full, "/", true},           {Role::Full, "/video.mjpg", true},  {Role::Full, "/metrics", true},
        {Role::Metrics, "/metrics", true}, {Role::Metrics, "/healthz", true},  {Role::Metrics, "/", false},
        {Role::Metrics, "/photo.jpg", false}, {Role::Metrics, "/events", false}, {Role::Metrics, "/metrics/", false},
        {Role::None, "/metrics", false},
    };
    for (auto& c : cases) EXPECT_EQ(opens(c.role, c.path), c.opened) << c.path;
    EXPECT_TRUE(Keys(std::nullopt, std::string("m3trics")).open());  // no view token: open as before
}

TEST(Keys, ASessionStandsForItsKeyAndIsNotTheKey) {
    Keys keys(std::string("s3cret"), std::string("m3trics"));
    std::string full = keys.new_session(Role::Full), metrics = keys.new_session(Role::Metrics);
    EXPECT_EQ(full.size(), 64u);
    EXPECT_EQ(full.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(full, metrics);
    EXPECT_EQ(keys.role_of_session(full), Role::Full);
    EXPECT_EQ(keys.role_of_session(metrics), Role::Metrics);
    EXPECT_EQ(keys.role_of_session("s3cret"), Role::None);
    EXPECT_EQ(Keys(std::string("s3cret"), std::nullopt).role_of_session(full), Role::None);  // a restart forgets
    // The least recently used session of a role goes first when the role's bound is reached;
    // another role's sessions stay.
    for (size_t i = 0; i < Keys::MAX_SESSIONS; ++i) keys.new_session(Role::Full);
    EXPECT_EQ(keys.role_of_session(full), Role::None);
    EXPECT_EQ(keys.role_of_session(metrics), Role::Metrics);
    struct {
        const char* header;
        std::optional<std::string_view> value;
    } cookies[] = {
        {"halvo_view=abc", "abc"},
        {"a=1; halvo_view=abc; b=2", "abc"},
        {"xhalvo_view=abc", std::nullopt},
        {"halvo_viewer=abc", std::nullopt},
        {"halvo_view", std::nullopt},
        {"halvo_view=", ""},
        {"", std::nullopt},
    };
    for (auto& c : cookies) EXPECT_EQ(Keys::session_in(c.header), c.value) << c.header;
}

// A scraper's logins with the metrics key never end the operator's session; a session
// unused for its idle lifetime is forgotten, one in use lives on.
TEST(Keys, OneRolesLoginsNeverEndAnothersAndIdleSessionsEnd) {
    using namespace std::chrono_literals;
    Keys keys(std::string("s3cret-0123456789"), std::string("m3trics-0123456789"));
    auto t = Keys::Clock::now();
    std::string operator_session = keys.new_session(Role::Full, t);
    for (size_t i = 0; i < 3 * Keys::MAX_SESSIONS; ++i) keys.new_session(Role::Metrics, t + 1s);
    EXPECT_EQ(keys.role_of_session(operator_session, t + 2s), Role::Full);
    // Used every 11 hours: alive after 33; left alone for 12: gone.
    for (int h = 11; h <= 33; h += 11)
        EXPECT_EQ(keys.role_of_session(operator_session, t + std::chrono::hours(h)), Role::Full) << h;
    EXPECT_EQ(keys.role_of_session(operator_session, t + 45h), Role::None);
    EXPECT_EQ(keys.role_of_session(operator_session, t + 46h), Role::None);
}

// Guesses are counted by peer: an IPv6 host holds a whole /64 of addresses.
TEST(Keys, AnIpv6NetworkGuessesAsOnePeer) {
    using namespace std::chrono_literals;
    EXPECT_EQ(Keys::peer_of("2001:db8:1:2:aaaa::7"), "2001:db8:1:2::/64");
    EXPECT_EQ(Keys::peer_of("2001:db8:1:2:ffff:1:2:3"), "2001:db8:1:2::/64");
    EXPECT_EQ(Keys::peer_of("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(Keys::peer_of("192.0.2.7"), "192.0.2.7");
    Keys keys(std::string("s3cret-0123456789"), std::nullopt);
    auto t = Keys::Clock::now();
    for (int i = 0; i < 10; ++i)
        keys.wrong("2001:db8:1:2::" + std::to_string(100 + i), "guess" + std::to_string(i), t + i * 100ms);
    EXPECT_TRUE(keys.refused("2001:db8:1:2:dead::1", t + 2s));
    EXPECT_FALSE(keys.refused("2001:db8:1:3::1", t + 2s));
}

// Time is passed in, so the test never sleeps. Nine different wrong tokens are tolerated; the
// tenth, at 10 s, starts a refusal that still holds at 69 s and has ended at 70 s.
TEST(Keys, AnAddressThatGuessesIsRefusedForAMinute) {
    using namespace std::chrono_literals;
    Keys keys(std::string("s3cret"), std::nullopt);
    auto t = Keys::Clock::now();
    for (int i = 0; i < 9; ++i) keys.wrong("10.0.0.1", "guess" + std::to_string(i), t + i * 1s);
    EXPECT_FALSE(keys.refused("10.0.0.1", t + 9s));
    keys.wrong("10.0.0.1", "guess9", t + 10s);
    EXPECT_TRUE(keys.refused("10.0.0.1", t + 10s));
    EXPECT_TRUE(keys.refused("10.0.0.1", t + 69s));
    EXPECT_FALSE(keys.refused("10.0.0.2", t + 10s));  // another address is not affected
    EXPECT_FALSE(keys.refused("10.0.0.1", t + 70s));  // a minute later
    // The same wrong token again and again (a monitoring server with an old key) is one guess.
    for (int i = 0; i < 50; ++i) keys.wrong("10.0.0.3", "old-key", t + i * 1s);
    EXPECT_FALSE(keys.refused("10.0.0.3", t + 50s));
    // Ten guesses spread over more than a minute are not ten within a minute.
    for (int i = 0; i < 20; ++i) keys.wrong("10.0.0.4", "slow" + std::to_string(i), t + i * 7s);
    // At one guess every 7 s, a minute holds at most nine (0, 7, up to 56 s), one short of the
    // limit, although twenty were made in all.
    EXPECT_FALSE(keys.refused("10.0.0.4", t + 140s));
    // However many addresses guess, what is remembered stays bounded and refusals hold.
    for (size_t i = 0; i < 10; ++i) keys.wrong("10.0.0.5", "g" + std::to_string(i), t + 100s);
    // Three times as many addresses as may be remembered, each with one guess, come after the
    // refusal of 10.0.0.5. Making room for them must not drop an address that is being refused, or
    // a flood of others would lift its refusal.
    for (size_t i = 0; i < 3 * Keys::MAX_ADDRESSES; ++i) keys.wrong("10.1." + std::to_string(i), "x", t + 101s);
    EXPECT_TRUE(keys.refused("10.0.0.5", t + 101s));
    EXPECT_LE(keys.addresses(), Keys::MAX_ADDRESSES);
}
