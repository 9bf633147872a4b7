// Landmark records: validation, placement, mapping back, JSON of Vector3D.
#include <gtest/gtest.h>

#include <cmath>

#include "bodies.hpp"
#include "quorvin_mediapipe/data.hpp"

using namespace quorvin_mediapipe;
using namespace quorvin_mediapipe::data;

// Checks how detector answers become body records, how those records are mapped back and forth,
// and how the underlying transforms and vectors behave. The helper builds an answer for a region
// 800 wide and 880 high whose corner is at left 560, top 200, with every landmark at the same
// spot, so one point stands for all. It can leave one coordinate of one landmark unset, which
// drives the skipping in try_from that the validation and visibility tests rely on.
static MediapipeData answer(int count, int missing_field_at = -1, char missing = 'z') {
    MediapipeData d;
    d.top = 200;
    d.left = 560;
    d.width = 800;
    d.height = 880;
    d.pose_landmarks.emplace();
    for (int i = 0; i < count; ++i) {
        auto* lm = d.pose_landmarks->add_landmark();
        if (!(i == missing_field_at && missing == 'x')) lm->set_x(0.5f);
        if (!(i == missing_field_at && missing == 'y')) lm->set_y(0.25f);
        if (!(i == missing_field_at && missing == 'z')) lm->set_z(0.1f);
    }
    return d;
}

TEST(BodyLandmarks, Validation) {
    // The count is judged after incomplete landmarks are dropped: 33 with one lacking z leave 32
    // and fail, while 34 with one lacking x leave exactly 33 and pass.
    struct Case {
        MediapipeData data;
        const char* error;  // nullptr: valid
        size_t points;
    } cases[] = {
        {answer(33), nullptr, 33},
        {answer(25), nullptr, 25},
        {answer(33, 4, 'z'), "Not a valid body pose detection", 0},
        {answer(34, 0, 'x'), nullptr, 33},
        {answer(20), "Not a valid body pose detection", 0},
        {answer(0), "Not a valid body pose detection", 0},
        {MediapipeData{}, "No pose data", 0},
    };
    for (auto& c : cases) {
        std::string error;
        auto b = BodyLandmarks::try_from(c.data, &error);
        if (c.error) {
            EXPECT_FALSE(b);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(b);
            EXPECT_EQ(b->points.size(), c.points);
            EXPECT_EQ(b->points3d.size(), c.points);
        }
    }
}

TEST(BodyLandmarks, PlacementAndInverseMapping) {
    auto b = *BodyLandmarks::try_from(answer(33));
    // 0.5 * 800 + 560 = 960 across, and 0.25 * 880 + 200 = 420 down.
    EXPECT_FLOAT_EQ(b.points[0].x, 960.0f);
    EXPECT_FLOAT_EQ(b.points[0].y, 420.0f);
    EXPECT_FLOAT_EQ(b.points3d[0].z, 0.1f);
    BodyLandmarks back = b.in_detector_space();
    EXPECT_NEAR(back.points[0].x, 0.5f, 1e-6);
    EXPECT_NEAR(back.points[0].y, 0.25f, 1e-6);
    EXPECT_NEAR(back.transform.apply({3, 4}).x, 3.0f, 1e-5);  // identity left behind
    // The record in detector space carries the identity, so composing it with the first transform
    // restores both the pixels and the mapping.
    BodyLandmarks again = back.with_transform(b.transform);
    EXPECT_NEAR(again.points[0].x, 960.0f, 1e-3);
    EXPECT_NEAR(again.points3d[0].y, 420.0f, 1e-3);
}

// How sure the detector is of each point goes with it: read from the answer (1 where it says
// nothing), kept by the mappings, and asked by seen().
TEST(BodyLandmarks, VisibilityIsKeptWithThePoints) {
    MediapipeData d = answer(34, 0, 'x');  // the first landmark is skipped
    // Only odd landmarks get a value, from 0.05 for landmark 1 up to 0.95 for landmark 19; the
    // even ones leave the field unset to reach the default.
    for (int i = 0; i < 34; ++i)
        if (i % 2) d.pose_landmarks->mutable_landmark(i)->set_visibility(0.05f * static_cast<float>(i % 20));
    auto b = *BodyLandmarks::try_from(d);
    ASSERT_EQ(b.visibility.size(), 33u);
    EXPECT_FLOAT_EQ(b.visibility[0], 0.05f);  // landmark 1
    EXPECT_FLOAT_EQ(b.visibility[1], 1.0f);   // landmark 2 says nothing
    // Indexes here are one below the landmark numbers, since landmark 0 was skipped.
    EXPECT_FALSE(b.seen(0));
    EXPECT_TRUE(b.seen(1));
    // Exact equality holds because the mappings copy the values and do no arithmetic on them.
    EXPECT_EQ(b.in_detector_space().visibility, b.visibility);
    EXPECT_EQ(b.with_transform(Transform2D::scale({2, 2})).visibility, b.visibility);
    BodyLandmarks made_elsewhere;
    EXPECT_TRUE(made_elsewhere.seen(15));  // no visibility: seen
}

TEST(Transform2D, ComposeAppliesRightFirst) {
    // The order shows in the numbers: scaling first gives 1 * 2 + 10 = 12 and 1 * 3 + 20 = 23,
    // whereas translating first would give 22 and 63.
    auto t = Transform2D::translate({10, 20}) * Transform2D::scale({2, 3});
    auto p = t.apply({1, 1});
    EXPECT_FLOAT_EQ(p.x, 12);
    EXPECT_FLOAT_EQ(p.y, 23);
    auto q = t.inverse().apply(p);
    EXPECT_FLOAT_EQ(q.x, 1);
    EXPECT_FLOAT_EQ(q.y, 1);
}

TEST(Vector3D, JsonAsShortestFloats) {
    using quorvin_mediapipe::mediapipe::to_json;
    EXPECT_EQ(to_json({1, 2, 3}), R"({"x":1.0,"y":2.0,"z":3.0})");
    EXPECT_EQ(to_json({0.1f, -0.5f, 1e-7f}), R"({"x":0.1,"y":-0.5,"z":1e-07})");
    // JSON has no literal for NaN or infinity, so a bare one would make the text unparsable.
    EXPECT_EQ(to_json({NAN, INFINITY, 0}), R"({"x":null,"y":null,"z":0.0})");
    // The literal has more digits than a 32-bit float holds; the text has just enough to read back
    // as the same float.
    EXPECT_EQ(to_json({0.56f, 279.0f, -0.123456789f}), R"({"x":0.56,"y":279.0,"z":-0.12345679})");
}
