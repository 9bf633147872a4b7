// The video crop provider reads the run-time settings on every call.
#include <gtest/gtest.h>

#include "halvo/crop.hpp"
#include "quorvin_config/dyn_config.hpp"

namespace dc = quorvin_config::dyn_config;
using quorvin_utils::Crop;

TEST(VideoCrop, DefaultsThenSettings) {
    EXPECT_EQ(halvo::crop::video_crop(), (Crop{279, 560, 800, 800}));
    dc::register_setting<size_t>("video_left", 560);
    dc::register_setting<size_t>("video_width", 800);
    dc::register_setting<size_t>("video_height", 800);
    struct Case {
        nlohmann::json update;
        Crop want;
    } cases[] = {
        {{{"video_height", 1000}}, {79, 560, 800, 1000}},
        {{{"video_height", 1079}}, {0, 560, 800, 1079}},
        {{{"video_height", 1500}}, {0, 560, 800, 1500}},
        {{{"video_height", 800}, {"video_width", 805}}, {279, 560, 805, 800}},
        {{{"video_left", 100}}, {279, 100, 805, 800}},
        {{{"video_left", -5}}, {279, 100, 805, 800}},  // not an unsigned integer: unchanged
    };
    for (auto& c : cases) {
        dc::update_dyn_config(c.update.get<std::map<std::string, nlohmann::json>>());
        Crop got = halvo::crop::video_crop();
        EXPECT_EQ(got, c.want) << c.update.dump() << " -> " << got.top << "," << got.left << "," << got.width << ","
                               << got.height;
    }
}
