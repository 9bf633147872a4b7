// The bounded JSON reader and the log cut.
#include <gtest/gtest.h>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

using namespace quorvin_utils;

static std::string nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(Json, DepthIsCheckedWhileParsing) {
    EXPECT_NO_THROW(json::parse(nested(64)));
    EXPECT_NO_THROW(json::parse(R"({"a":)" + nested(63) + "}"));
    struct Case {
        std::string text;
    } refused[] = {
        {nested(65)},
        {R"({"a":)" + nested(64) + "}"},
        {"{\"command\":\"info\",\"payload\":" + nested(100'000) + "}"},  // would overflow a stack if copied
        {std::string(300'000, '[')},                                     // deep and unfinished
    };
    for (auto& c : refused) {
        try {
            json::parse(c.text);
            ADD_FAILURE() << "accepted a document " << c.text.size() << " bytes long";
        } catch (const quorvin_core::Error& e) {
            EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
        }
    }
}

TEST(Json, SizeMalformedAndDuplicateKeysAreErrors) {
    std::string big = "\"" + std::string(json::MAX_BYTES, 'x') + "\"";
    EXPECT_THROW(json::parse(big), quorvin_core::Error);
    EXPECT_THROW(json::parse("{\"a\":1} x"), quorvin_core::Error);
    EXPECT_THROW(json::parse("{\"a\":"), quorvin_core::Error);
    EXPECT_EQ(json::parse(R"({"a":1,"a":2})")["a"], 2);  // the last wins unless told otherwise
    EXPECT_THROW(json::parse(R"({"a":1,"a":2})", {.unique_keys = true}), quorvin_core::Error);
    EXPECT_NO_THROW(json::parse(R"({"a":{"a":1},"b":{"a":2}})", {.unique_keys = true}));
    EXPECT_EQ(json::compact(json::parse(" { \"b\" : [1, 2], \"a\" : null } ")), R"({"a":null,"b":[1,2]})");
}

TEST(LogCut, LongTextIsCutWithItsSize) {
    EXPECT_EQ(cut_for_log("short"), "short");
    std::string meta(1 << 20, 'm');
    std::string cut = cut_for_log(meta);
    EXPECT_EQ(cut, std::string(LOG_TEXT_LIMIT, 'm') + " [… 1048576 bytes in all]");
    // A two-byte character across the limit is left out whole.
    std::string accents = std::string(LOG_TEXT_LIMIT - 1, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(cut_for_log(accents).substr(0, LOG_TEXT_LIMIT), std::string(LOG_TEXT_LIMIT - 1, 'a') + " ");
}

// A camera's address is one address: its credentials go whole, whatever they hold. A list of
// NATS nodes is redacted node by node.
TEST(Text, AddressesAreShownWithoutTheirCredentials) {
    struct Case {
        const char* address;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:se,cret@cam/live", "rtsp://cam/live"},
        {"rtsp://admin:p%40ss@cam:554/live?x=1", "rtsp://cam:554/live?x=1"},
        {"rtsp://admin:a:b@c@10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"rtsp://user:pw@[fe80::1]:554/h264", "rtsp://[fe80::1]:554/h264"},
        {"rtsp://[::1]:8554/test", "rtsp://[::1]:8554/test"},
        {"rtsp://cam/live@main", "rtsp://cam/live@main"},  // an "@" in the path is not a password's
        {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
        {"webcam://dev/video0", "webcam://dev/video0"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(quorvin_utils::redacted_address(c.address), c.shown) << c.address;
    EXPECT_EQ(quorvin_utils::redacted_addresses("nats://a:x@n1:4222,nats://n2:4222,tls://t@n3"),
              "nats://n1:4222,nats://n2:4222,tls://n3");
}
