// Pose averaging over 100 ms: means, pass-through of absent values, torso hold-back.
#include <gtest/gtest.h>

#include "bodies.hpp"
#include "quorvin_mediapipe/pose_avg.hpp"

using namespace quorvin_mediapipe;
using namespace std::chrono_literals;
using quorvin_utils::ManualClock;
using Averager = pose_avg::PoseAverager<ManualClock>;

// Feeds the averager readings at times set by hand, so the 100 ms window is tested without threads
// or sleeping. The manual clock is shared by all tests, which is why each one resets it before
// building its averager. Readings are one standing body moved sideways: dividing by 800, the
// region's width, makes the shift come out in frame pixels, so point 0 lies at 960 plus the shift.
static std::optional<data::MediapipeModel> shifted(float dx) {
    auto pts = bodies::facing();
    for (auto& p : pts) p.first += dx / 800.0f;
    return bodies::model(pts);
}

// Only for results that carry a body: the pointer from body_of is used unchecked, and a held-back
// or absent result has none.
static float x0(const Averager::Result& r) { return data::body_of(r.value)->points[0].x; }

TEST(PoseAverager, MeansOverTheWindow) {
    ManualClock::current = {};
    Averager avg(0.0f);
    auto first = avg.update(shifted(0));
    ASSERT_EQ(first.action, Averager::Action::Publish);
    EXPECT_FLOAT_EQ(x0(first), 960.0f);  // a single reading is published unchanged
    ManualClock::advance(50ms);
    // The mean of 960 and 970.
    EXPECT_FLOAT_EQ(x0(avg.update(shifted(10))), 965.0f);
    ManualClock::advance(100ms);  // 150 ms after the first: it no longer counts
    // The window now holds 970 and 980. The reading of 970 is exactly 100 ms old and still counts.
    EXPECT_FLOAT_EQ(x0(avg.update(shifted(20))), 975.0f);
}

TEST(PoseAverager, DepthAndTransformFromNewestReading) {
    ManualClock::current = {};
    Averager avg(0.0f);
    avg.update(shifted(0));
    auto r = avg.update(shifted(10));
    const auto* b = data::body_of(r.value);
    EXPECT_FLOAT_EQ(b->points3d[0].z, -0.5f);
    EXPECT_FLOAT_EQ(b->points3d[0].x, b->points[0].x);
    // The mean of 965 pixels maps back through the newest transform: (965 - 560) / 800 = 0.50625.
    EXPECT_NEAR(b->in_detector_space().points[0].x, 0.50625f, 1e-5);
}

// What the detector sees now (a wrist gone out of the picture) is not averaged away.
TEST(PoseAverager, VisibilityFromNewestReading) {
    ManualClock::current = {};
    Averager avg(0.0f);
    avg.update(shifted(0));
    auto newest = shifted(10);
    auto* seen = const_cast<data::BodyLandmarks*>(data::body_of(newest));
    seen->visibility[15] = 0.05f;
    auto r = avg.update(newest);
    const auto* b = data::body_of(r.value);
    EXPECT_FALSE(b->seen(15));
    EXPECT_TRUE(b->seen(16));
}

TEST(PoseAverager, AbsentPassesThroughWithoutEmptyingTheWindow) {
    ManualClock::current = {};
    Averager avg(0.0f);
    avg.update(shifted(0));
    auto none = avg.update(std::nullopt);
    EXPECT_EQ(none.action, Averager::Action::Publish);
    EXPECT_FALSE(none.value);
    ManualClock::advance(20ms);
    // The reading of 960 is still in the window and the absent one added nothing to the divisor;
    // an emptied window would give 970.
    EXPECT_FLOAT_EQ(x0(avg.update(shifted(10))), 965.0f);
}

TEST(PoseAverager, ZeroTorsoIsHeldBack) {
    ManualClock::current = {};
    Averager avg(0.0f);
    auto pts = bodies::facing();
    // Puts the right hip on the right shoulder. The torso must be strictly longer than the
    // minimum, so a length of 0 is held back even with a minimum of 0.
    pts[24] = pts[12];
    auto r = avg.update(bodies::model(pts));
    EXPECT_EQ(r.action, Averager::Action::HoldBack);
    EXPECT_FLOAT_EQ(r.torso, 0.0f);
    Averager strict(300.0f);  // torso of 0.3 x 800 = 240 pixels is not above 300
    EXPECT_EQ(strict.update(shifted(0)).action, Averager::Action::HoldBack);
}

TEST(PoseAverager, MixedLengthsDropEntriesWithoutMean) {
    ManualClock::current = {};
    Averager avg(0.0f);
    auto pts = bodies::facing();
    pts.resize(25);
    avg.update(bodies::model(pts));
    // The newest reading has 33 points, but the older one has only 25, so the mean shrinks to 25
    // and the 3D list is cut to match.
    auto r = avg.update(shifted(0));
    const auto* b = data::body_of(r.value);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->points.size(), 25u);
    EXPECT_EQ(b->points3d.size(), 25u);
}
