// The video crop provider reads the run-time settings on every call; updates of the three
// settings are checked together, refused as a whole, saved and read back.
#include <gtest/gtest.h>

#include "halvo/crop.hpp"
#include "quorvin_config/dyn_config.hpp"
#include "globals.hpp"
#include "testsupport/testsupport.hpp"

namespace dc = quorvin_config::dyn_config;
using quorvin_utils::Crop;
using Update = std::map<std::string, nlohmann::json>;

static std::optional<halvo::crop::FrameSize> full_hd() { return halvo::crop::FrameSize{1920, 1080}; }

// The registry is process-wide: one test covers the settings' whole life, from a reset.
TEST(VideoCrop, SettingsCheckedAppliedSavedAndReadBack) {
    halvo::testing::reset_globals();
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 560, 800, 800}));  // nothing registered yet: defaults
    testsupport::TempDir dir;
    dir.write("settings.json", R"({"video_left":500,"video_width":700})");
    halvo::crop::register_settings(dir.path / "settings.json", full_hd);
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 500, 700, 800}));  // what was saved
    EXPECT_EQ(dc::get_widgets()["video_width"].dump(),
              R"({"options":{"default":800,"max":1920,"min":64,"step":1},"widget_type":"number"})");
    struct Case {
        Update update;
        const char* refusal;  // nullptr: accepted
        Crop after;
    } cases[] = {
        {{{"video_height", 1000}}, nullptr, {79, 500, 700, 1000}},
        {{{"video_height", 1079}}, nullptr, {0, 500, 700, 1079}},
        {{{"video_height", 1080}}, "video_height: 1080 is not between 64 and 1079", {0, 500, 700, 1079}},
        {{{"video_width", 10}}, "video_width: 10 is not between 64 and the frame's width 1920", {0, 500, 700, 1079}},
        {{{"video_left", 1300}},
         "video_left: left 1300 + width 700 reach past the frame's width 1920",
         {0, 500, 700, 1079}},
        {{{"video_left", 1200}, {"video_width", 720}}, nullptr, {0, 1200, 720, 1079}},
        {{{"video_left", -5}}, "video_left: -5 is not a value of this setting's type", {0, 1200, 720, 1079}},
        {{{"video_width", 70.5}}, "video_width: 70.5 is not a value of this setting's type", {0, 1200, 720, 1079}},
        {{{"video_left", 100}, {"volume", 3}}, "volume: no such setting", {0, 1200, 720, 1079}},
        {{{"video_left", 100}, {"video_width", 2000}},
         "video_width: 2000 is not between 64 and the frame's width 1920",
         {0, 1200, 720, 1079}},
        {{{"video_left", 560}, {"video_width", 800}, {"video_height", 800}}, nullptr, {279, 560, 800, 800}},
    };
    for (auto& c : cases) {
        dc::Checked applied = dc::update_checked(c.update, "test");
        std::string why = applied ? "" : applied.error().key + ": " + applied.error().why;
        EXPECT_EQ(why, c.refusal ? c.refusal : "") << nlohmann::json(c.update).dump();
        Crop got = halvo::crop::video_crop();
        EXPECT_EQ(got, c.after) << nlohmann::json(c.update).dump() << " -> " << got.top << "," << got.left << ","
                                << got.width << "," << got.height;
    }
    // Other cameras: the picture's own size bounds the region, across and down; on a picture
    // of fewer than 1079 rows the region stands on the picture's last row, so a region that
    // fits is accepted. Before the first picture only the sizes are checked.
    using halvo::crop::FrameSize;
    struct Other {
        Update update;
        std::optional<FrameSize> frame;
        const char* refusal;  // nullptr: accepted
    } others[] = {
        {{{"video_width", 800}}, FrameSize{640, 480}, "video_width: 800 is not between 64 and the frame's width 640"},
        {{{"video_width", 600}, {"video_height", 480}, {"video_left", 0}}, FrameSize{640, 480}, nullptr},
        {{{"video_height", 720}, {"video_left", 0}}, FrameSize{1280, 720}, nullptr},
        {{{"video_height", 721}, {"video_left", 0}},
         FrameSize{1280, 720},
         "video_height: 721 is not between 64 and the frame's height 720"},
        {{{"video_left", 100}, {"video_width", 600}, {"video_height", 600}}, FrameSize{1280, 960}, nullptr},
        {{{"video_left", 0}, {"video_width", 2000}, {"video_height", 1000}}, FrameSize{2560, 1440}, nullptr},
        {{{"video_left", 600}, {"video_width", 2000}},
         FrameSize{2560, 1440},
         "video_left: left 600 + width 2000 reach past the frame's width 2560"},
        {{{"video_height", 1080}}, FrameSize{2560, 1440}, "video_height: 1080 is not between 64 and 1079"},
        {{{"video_left", 0}, {"video_width", 2000}}, std::nullopt, nullptr},
        {{{"video_height", 1080}}, std::nullopt, "video_height: 1080 is not between 64 and 1079"},
    };
    for (auto& c : others) {
        dc::Checked fits = halvo::crop::check(c.update, c.frame);
        std::string why = fits ? "" : fits.error().key + ": " + fits.error().why;
        EXPECT_EQ(why, c.refusal ? c.refusal : "") << nlohmann::json(c.update).dump();
    }

    dc::update_checked({{"video_left", 100}}, "test");
    dc::save_values();
    EXPECT_EQ(testsupport::read_file(dir.path / "settings.json"),
              R"({"video_height":800,"video_left":100,"video_width":800})");
}

// A second kiosk's settings in the same process start from nothing: the first's saved crop,
// checks and save file are gone after the reset.
TEST(VideoCrop, ASecondKioskInOneProcessStartsClean) {
    testsupport::TempDir a, b;
    halvo::testing::reset_globals();
    halvo::crop::register_settings(a.path / "settings.json", full_hd);
    ASSERT_TRUE(dc::update_checked({{"video_left", 100}}, "first kiosk"));  // applied
    EXPECT_EQ(halvo::crop::video_crop().left, 100u);
    halvo::testing::reset_globals();
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 560, 800, 800}));
    halvo::crop::register_settings(b.path / "settings.json", full_hd);
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 560, 800, 800}));
    ASSERT_TRUE(dc::update_checked({{"video_width", 700}}, "second kiosk"));  // applied
    dc::save_values();
    EXPECT_EQ(testsupport::read_file(b.path / "settings.json"),
              R"({"video_height":800,"video_left":560,"video_width":700})");
    EXPECT_FALSE(std::filesystem::exists(a.path / "settings.json"));
    halvo::testing::reset_globals();
}

// The region's last row: row 1078 on a picture of 1079 rows or more (the formula of a 1080-row
// camera, unchanged), the picture's last row on a shorter one.
TEST(VideoCrop, TheRegionStandsOnRow1078OrOnAShorterPicturesLastRow) {
    using halvo::crop::FrameSize;
    using halvo::crop::top_row;
    struct Case {
        size_t height;
        std::optional<FrameSize> frame;
        size_t top;
    } cases[] = {
        {800, std::nullopt, 279},          {800, FrameSize{1920, 1080}, 279}, {800, FrameSize{3840, 2160}, 279},
        {800, FrameSize{1920, 1079}, 279}, {600, FrameSize{1280, 720}, 120},  {720, FrameSize{1280, 720}, 0},
        {800, FrameSize{1280, 720}, 0},    {480, FrameSize{640, 480}, 0},     {1079, FrameSize{1920, 1080}, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(top_row(c.height, c.frame), c.top) << c.height << " rows on " << (c.frame ? c.frame->height : 0);
    }
}

// The widgets' ranges follow the picture in use: a 1280 x 720 camera's crop is set within it.
TEST(VideoCrop, TheWidgetsFollowThePicture) {
    halvo::testing::reset_globals();
    testsupport::TempDir dir;
    halvo::crop::register_settings(dir.path / "settings.json", [] {
        return std::optional<halvo::crop::FrameSize>({1280, 720});
    });
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{0, 560, 800, 800}));  // the default, cut to the picture when used
    auto widgets = dc::get_widgets();
    EXPECT_EQ(widgets["video_left"]["options"]["max"], 1280 - 64);
    EXPECT_EQ(widgets["video_width"]["options"]["max"], 1280);
    EXPECT_EQ(widgets["video_height"]["options"]["max"], 720);
    ASSERT_TRUE(dc::update_checked({{"video_left", 100}, {"video_width", 600}, {"video_height", 600}}, "test"));
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{120, 100, 600, 600}));
    halvo::testing::reset_globals();
}
