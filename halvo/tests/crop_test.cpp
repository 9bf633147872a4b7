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
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{0, 280, 720, 720}));  // the default's placement on this picture
    auto widgets = dc::get_widgets();
    EXPECT_EQ(widgets["video_left"]["options"]["max"], 1280 - 64);
    EXPECT_EQ(widgets["video_width"]["options"]["max"], 1280);
    EXPECT_EQ(widgets["video_height"]["options"]["max"], 720);
    ASSERT_TRUE(dc::update_checked({{"video_left", 100}, {"video_width", 600}, {"video_height", 600}}, "test"));
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{120, 100, 600, 600}));
    halvo::testing::reset_globals();
}

// With no region set, the default is the same placement on any camera's upright picture: the
// largest square up to 800 pixels standing on its last row, centred; measured again when the
// camera's size changes. A region an operator set stays, and is said once when it no longer
// fits.
namespace {
std::optional<halvo::crop::FrameSize> CAMERA;
std::optional<halvo::crop::FrameSize> camera() { return CAMERA; }
}  // namespace

TEST(VideoCrop, TheDefaultFitsEveryCameraAndFollowsItsSize) {
    using halvo::crop::FrameSize;
    struct Case {
        FrameSize frame;
        Crop region;
    } cases[] = {
        {{1920, 1080}, {279, 560, 800, 800}},  // today's default, exactly
        {{1280, 720}, {0, 280, 720, 720}},     // was 720 x 720 at left 560: half the visitor cut off
        {{640, 480}, {0, 80, 480, 480}},       // was an 80 x 480 strip at the right edge
        {{1080, 1920}, {1120, 140, 800, 800}},  // a 1080p camera turned 90 or 270: was 512 x 800 upper right
        {{3840, 2160}, {1360, 1520, 800, 800}},
        {{720, 1280}, {560, 0, 720, 720}},
    };
    for (const Case& c : cases) EXPECT_EQ(halvo::crop::default_for(c.frame), c.region) << c.frame.width;

    testsupport::LogCapture log("halvo=info");
    halvo::testing::reset_globals();
    testsupport::TempDir dir;
    CAMERA = FrameSize{640, 480};
    halvo::crop::register_settings(dir.path / "settings.json", camera);
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{0, 80, 480, 480}));
    EXPECT_EQ(dc::get<uint32_t>("video_width"), 480u);  // what halvo-ctl config shows
    EXPECT_EQ(log.count("The camera's picture is 640 x 480: the video crop is its default placement, left 80"), 1u)
        << log.text();
    EXPECT_TRUE(dc::update_checked({{"video_left", 100}}, "test"));  // measured with the placed width
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{0, 100, 480, 480}));

    halvo::testing::reset_globals();  // again, with no region set; the network camera switches to 720p
    CAMERA = FrameSize{1920, 1080};
    halvo::crop::register_settings(dir.path / "other.json", camera);
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 560, 800, 800}));
    CAMERA = FrameSize{1280, 720};
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{0, 280, 720, 720}));
    EXPECT_EQ(log.count("The camera's picture is 1280 x 720"), 1u) << log.text();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "other.json"));  // placed, not saved

    // An operator's region is kept when the size changes; one that no longer fits is one warning.
    ASSERT_TRUE(dc::update_checked({{"video_left", 500}, {"video_width", 700}, {"video_height", 700}}, "test"));
    CAMERA = FrameSize{1920, 1080};
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{379, 500, 700, 700}));
    CAMERA = FrameSize{640, 480};
    EXPECT_EQ(halvo::crop::video_crop().left, 500u);
    halvo::crop::video_crop();
    EXPECT_EQ(log.count("The camera's picture changed from 1920 x 1080 to 640 x 480: the video crop set for it does "
                        "not fit"),
              1u)
        << log.text();
    halvo::testing::reset_globals();
    CAMERA.reset();
}
