// Start-up: halvo.toml rules, and the real executable's start-up messages and front-end launch.
#include <gtest/gtest.h>

#include "halvo/startup.hpp"
#include "quorvin_config/config_utils.hpp"
#include "testsupport/testsupport.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

// Checks how halvo.toml becomes a halvo::Config and what the executable prints when that file is
// absent or malformed. The AppConfig tests write a text into a temporary directory, read it back
// through config_utils::read and look at the fields or at the thrown text; the Startup tests run
// the real program and search its output. FOUR holds keys that suffice for a successful read and
// ends in a newline, so appended keys start on their own line and a failing case can be blamed on
// them.
static const char* FOUR = "stream = \"file://x.jpg\"\nunity_exec = \"u\"\npython = \"p\"\nscript = \"s\"\n";

TEST(AppConfig, DefaultsAndOverrides) {
    TempDir dir;
    auto c = quorvin_config::config_utils::read<halvo::Config>(dir.write("halvo.toml", FOUR));
    EXPECT_EQ(c.stream, "file://x.jpg");
    EXPECT_EQ(c.min_shoulder_distance, 150.0f);
    EXPECT_EQ(c.reset_time_seconds, 2.5f);
    EXPECT_FALSE(c.debug_mode);
    EXPECT_TRUE(c.hand_up_dot);
    EXPECT_EQ(c.rotation, 0u);
    EXPECT_FALSE(c.mirror);
    EXPECT_EQ(c.hwaccel, "none");
    c = quorvin_config::config_utils::read<halvo::Config>(
        dir.write("halvo.toml", std::string(FOUR) + "rotation = 270\nmirror = true\nhwaccel = \"vaapi\"\n"));
    EXPECT_EQ(c.rotation, 270u);
    EXPECT_TRUE(c.mirror);
    EXPECT_EQ(c.hwaccel, "vaapi");
    // No expectation looks at `extra`; it is there so that a key holding an inline table must not
    // make the read throw.
    c = quorvin_config::config_utils::read<halvo::Config>(
        dir.write("halvo.toml", std::string(FOUR) + "min_shoulder_distance = 200\nreset_time_seconds = 0.5\n"
                                                    "hand_up_dot = false\ndebug_mode = true\nextra = { any = 1 }\n"));
    EXPECT_EQ(c.min_shoulder_distance, 200.0f);  // an integer for a float field
    EXPECT_EQ(c.reset_time_seconds, 0.5f);
    EXPECT_FALSE(c.hand_up_dot);
    EXPECT_EQ(c.hand_rule, halvo::activation::HandRule::Height);  // hand_up_dot = false names the height test
    EXPECT_TRUE(c.debug_mode);
    // The whole of c is replaced by each read, so nothing set by the previous text, such as the
    // height rule, may show here.
    c = quorvin_config::config_utils::read<halvo::Config>(dir.write("halvo.toml", FOUR));
    EXPECT_EQ(c.hand_rule, halvo::activation::HandRule::Forearm);  // without the new keys: as always
    EXPECT_EQ(c.hand_hold_ms, 0u);
    EXPECT_FALSE(c.button_device);
    EXPECT_FALSE(c.min_shoulder_share);
    // The share applies alone; beside a distance in pixels, the distance does.
    c = quorvin_config::config_utils::read<halvo::Config>(dir.write("halvo.toml", std::string(FOUR) + "min_shoulder_share = 0.15\n"));
    // Passes only if the field holds the float nearest to 0.15: a double 0.15 would not compare
    // equal to 0.15f.
    EXPECT_EQ(c.min_shoulder_share, 0.15f);
    c = quorvin_config::config_utils::read<halvo::Config>(
        dir.write("halvo.toml", std::string(FOUR) + "min_shoulder_share = 0.15\nmin_shoulder_distance = 100\n"));
    EXPECT_FALSE(c.min_shoulder_share);
    // The share that loses is kept here while min_shoulder_share itself tests false, so code
    // asking only min_shoulder_share falls back to the distance.
    EXPECT_EQ(c.min_shoulder_share_unused, 0.15f);
    EXPECT_EQ(c.min_shoulder_distance, 100.0f);
    c = quorvin_config::config_utils::read<halvo::Config>(
        dir.write("halvo.toml", std::string(FOUR) + "hand_rule = \"raise\"\nhand_hold_ms = 500\n"
                                                    "button_device = \"/dev/input/by-id/x-event-kbd\"\nbutton_key = 115\n"));
    EXPECT_EQ(c.hand_rule, halvo::activation::HandRule::Raise);
    EXPECT_EQ(c.hand_hold_ms, 500u);
    EXPECT_EQ(c.button_device, "/dev/input/by-id/x-event-kbd");
    EXPECT_EQ(c.button_key, 115u);
}

// Each text must make the read throw, and `want` is searched for as a part of the message, so it
// can stop short of wording that is not pinned. The second `stream` is a duplicate key, which TOML
// itself forbids, hence the loose want. `raise` with hand_up_dot = true clashes because true
// stands for the forearm rule.
TEST(AppConfig, FaultsNameKeyAndKind) {
    struct Case {
        std::string text;
        const char* want;
    } cases[] = {
        {"stream = \"s\"\nunity_exec = \"u\"\npython = \"p\"\n", "missing field `script`"},
        {std::string(FOUR) + "debug_mode = 1\n", "invalid type for key `debug_mode`: expected a boolean"},
        {std::string(FOUR) + "stream = \"again\"\n", "stream"},
        {std::string(FOUR) + "min_shoulder_distance = \"far\"\n", "invalid type for key `min_shoulder_distance`"},
        {std::string(FOUR) + "rotation = 45\n", "invalid value for key `rotation`: 45 is not 0, 90, 180 or 270"},
        {std::string(FOUR) + "rotation = -90\n", "key `rotation`"},
        {std::string(FOUR) + "mirror = \"yes\"\n", "invalid type for key `mirror`"},
        {std::string(FOUR) + "hand_rule = \"wave\"\n", "invalid value for key `hand_rule`: \"wave\" is not forearm, height or raise"},
        {std::string(FOUR) + "hand_rule = \"raise\"\nhand_up_dot = true\n", "name different hand tests"},
        {std::string(FOUR) + "hand_hold_ms = 5000\n", "invalid value for key `hand_hold_ms`: 5000 is not between 0 and 3000"},
        {std::string(FOUR) + "min_shoulder_share = 0\n", "invalid value for key `min_shoulder_share`: 0 is not above 0"},
        {std::string(FOUR) + "min_shoulder_share = 1.5\n", "invalid value for key `min_shoulder_share`: 1.5 is not"},
        {std::string(FOUR) + "button_key = 0\n", "invalid value for key `button_key`: 0 is no key code"},
        {std::string(FOUR) + "button_device = \"\"\n", "invalid value for key `button_device`: empty"},
        {std::string(FOUR) + "hwaccel = \"quantum\"\n",
         "invalid value for key `hwaccel`: \"quantum\" is not none, auto, vaapi, cuda, drm or v4l2m2m"},
    };
    TempDir dir;
    for (auto& c : cases) {
        auto p = dir.write("halvo.toml", c.text);
        // A text that is accepted, or a message that does not match, is recorded without ending
        // the loop, so one run reports every bad case.
        try {
            quorvin_config::config_utils::read<halvo::Config>(p);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(quorvin_core::long_form(e).find(c.want), std::string::npos) << quorvin_core::long_form(e);
        }
    }
}

TEST(Startup, MissingConfigFile) {
    TempDir dir;
    // The first line comes under start-up's own target: a filter on it finds the line.
    Child halvo({HALVO_EXE}, dir.path, {{"SPDLOG_LEVEL", "halvo::util=info"}});
    auto status = halvo.wait_exit(10s);
    // Stops the test if the program is still running after 10 seconds, since the next line
    // dereferences the status.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(halvo.output().find(" INFO halvo::util Starting app halvo\n"), std::string::npos) << halvo.output();
    // The wanted text runs from the outer message into its cause, so both must be printed, joined
    // by a colon.
    EXPECT_NE(halvo.output().find("Error: Couldn't find config file halvo.toml: Couldn't find config file"),
              std::string::npos)
        << halvo.output();
}

TEST(Startup, UnreadableConfigFile) {
    TempDir dir;
    // A key without a value is a syntax error, so the failure comes from parsing and not from the
    // check for missing fields.
    dir.write("halvo.toml", "stream = \n");
    Child halvo({HALVO_EXE}, dir.path);
    ASSERT_TRUE(halvo.wait_exit(10s));
    // The path is expected twice, in double quotes from the outer message and in single quotes
    // from the inner one. The text stops before the parser's own wording, of which only the
    // position is checked below.
    std::string want = "Error: Couldn't load config file at \"" + (dir.path / "halvo.toml").string() +
                       "\": Error parsing config file '" + (dir.path / "halvo.toml").string() + "': ";
    EXPECT_NE(halvo.output().find(want), std::string::npos) << halvo.output();
    EXPECT_NE(halvo.output().find("line 1"), std::string::npos) << halvo.output();
}
