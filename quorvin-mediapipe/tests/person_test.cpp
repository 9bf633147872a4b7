// Person presence: the geometric rule and the worker's 500 ms majority flag.
#include <gtest/gtest.h>

#include <cmath>

#include "bodies.hpp"
#include "quorvin_mediapipe/person.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_mediapipe;
using namespace std::chrono_literals;

// Tests the presence rule on single records, then the worker that smooths its verdicts over time.
// The rule's cases are variations of the facing pose, plus an absent value. The worker test runs
// in real time, so its sleeps must be long enough for a new verdict to win the majority of the 500
// ms window.
TEST(IsPerson, Rule) {
    auto knee_at_hip = bodies::facing();
    // Entries 26 and 24 are the right knee and hip; equal heights fail because the rule compares
    // strictly.
    knee_at_hip[26].second = knee_at_hip[24].second;
    auto nan = bodies::facing();
    // A comparison with NaN is false, so the ear condition cannot hold.
    nan[7].first = NAN;
    auto upper = bodies::facing();
    // 25 points make a valid body, but the rule also needs the ankles at 27 and 28.
    upper.resize(25);
    struct Case {
        const char* name;
        std::optional<data::MediapipeModel> value;
        bool want;
    } cases[] = {
        {"facing", bodies::model(bodies::facing()), true},
        {"away", bodies::model(bodies::mirrored(bodies::facing())), false},
        {"knee at hip height", bodies::model(knee_at_hip), false},
        {"NaN ear", bodies::model(nan), false},
        {"25 points", bodies::model(upper), false},
        {"absent", std::nullopt, false},
    };
    for (auto& c : cases) EXPECT_EQ(person::is_person(c.value), c.want) << c.name;
    // In detector space, so the size and place of the region do not matter.
    auto small = data::MediapipeModel{data::Body{bodies::body(bodies::facing(), 0, 0, 100, 50)}};
    EXPECT_TRUE(person::is_person(small));
}

TEST(IsPersonPose, FlagFollowsTheMajorityAndKeepsLastVerdict) {
    person::IsPersonPose worker;
    auto flag = worker.get_output();
    pose_new::PoseOutput poses;
    quorvin_core::connect(poses, worker.buf_input());
    // The flag and the input are taken before this line because the worker is moved away here.
    testsupport::start_worker(std::move(worker));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(flag->load());  // before any landmarks
    poses.send(bodies::model(bodies::facing()));
    // About 400 ms of true verdicts then outweigh the roughly 100 ms of false ones still in the
    // window.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(flag->load());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(flag->load());  // nothing new: the same record is judged again
    poses.send(bodies::model(bodies::mirrored(bodies::facing())));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(flag->load());
}
