// The live view's request checks, landmark placement and journey board.
#include <gtest/gtest.h>

#include "halvo/view/view.hpp"

using namespace halvo::view;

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
    const std::string others[] = {"", "s3cre", "s3cret!", "S3cret", "s3cres", std::string(1000, 's')};
    for (const auto& other : others) EXPECT_FALSE(same_token(other, "s3cret")) << other;
    EXPECT_FALSE(same_token(std::string_view("s3cret\0", 7), "s3cret"));
}

TEST(View, LandmarksAcrossTheCrop) {
    quorvin_mediapipe::data::BodyLandmarks body;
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
    EXPECT_EQ(j["lines"][0]["text"], "Photo 9");
    EXPECT_EQ(j["lines"].back()["kind"], "message");
    EXPECT_LT(j["lines"].back()["text"].get<std::string>().size(), 300u);
    EXPECT_EQ(board.last_photo().second, 0u);
    board.photo(std::make_shared<const quorvin_utils::VideoFrame>());
    EXPECT_EQ(board.last_photo().second, 1u);
}
