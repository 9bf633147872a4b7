// Log level directives: prefix matching on module boundaries, default error.
#include <gtest/gtest.h>

#include "quorvin_core/log.hpp"

using quorvin_core::log::level_for;
namespace lv = spdlog::level;

TEST(Log, LevelDirectives) {
    // A prefix has to end at "::" or at the end of the target, so quorvin_image does not cover
    // quorvin_imagery. A bare level is the default wherever it stands: "halvo=trace,warn" gives
    // other targets warn. Unknown words and levels are passed over, and spaces and letter case do
    // not matter.
    struct Case {
        const char* directives;
        const char* target;
        lv::level_enum want;
    } cases[] = {
        {"", "halvo", lv::err},
        {"info", "quorvin_core::supervisor", lv::info},
        {"quorvin_image=debug", "quorvin_image::ffmpeg::input", lv::debug},
        {"quorvin_image=debug", "quorvin_imagery", lv::err},
        {"quorvin_image=debug", "halvo", lv::err},
        {"warn,halvo=trace", "halvo::state", lv::trace},
        {"halvo=trace,warn", "quorvin_unity::state", lv::warn},
        {"halvo=info,halvo::state=off", "halvo::state", lv::off},
        {"halvo=info,halvo::state=off", "halvo::util", lv::info},
        {"bogus,halvo=nonsense", "halvo", lv::err},
        {" INFO ", "x", lv::info},
    };
    for (auto& c : cases) {
        EXPECT_EQ(level_for(c.directives, c.target), c.want) << c.directives << " / " << c.target;
    }
}
