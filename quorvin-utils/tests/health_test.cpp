// The health rule shared by halvo-ctl and /healthz, on status reports as the kiosk writes them.
#include <gtest/gtest.h>

#include "quorvin_utils/health.hpp"

TEST(Health, ProblemsOfStatusReports) {
    using json = nlohmann::json;
    auto report = [](json camera_age, json answer_age, bool waiting = false, json loop_age = 0.2) {
        return json{{"camera", {{"newest_age_s", camera_age}, {"waiting", waiting}}},
                    {"detector", {{"newest_answer_age_s", answer_age}}},
                    {"interaction", {{"loop_age_s", loop_age}}}};
    };
    struct Case {
        json status;
        json want;
    } cases[] = {
        {report(0.04, 0.05), json::object()},
        {report(12.2, 12.1), {{"camera", "no picture for 12 s"}}},  // the detector waits for pictures
        {report(nullptr, nullptr, true), {{"camera", "waiting for the camera"}}},
        {report(nullptr, nullptr), {{"camera", "no picture yet"}}},
        {report(0.04, 7.6), {{"detector", "no answer for 8 s"}}},
        {report(0.04, nullptr), {{"detector", "no answer yet"}}},
        {report(0.04, 0.05, false, 6.0), {{"loop", "the interaction loop has not run for 6 s"}}},
        {report(0.04, 0.05, false, nullptr), json::object()},  // an older kiosk without the figure
        {json::array(), {{"report", "not a status report"}}},
        {[&] {
             json r = report(0.04, 0.05);
             r["nats"] = {{"connected", false}, {"dropped", 0}};
             return r;
         }(),
         {{"nats", "remote control is not connected"}}},
    };
    for (auto& c : cases) EXPECT_EQ(quorvin_utils::health::problems(c.status), c.want) << c.status.dump();
}
