// Dynamic configuration: empty registry, typed reads, updates, JSON views and saving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quorvin_config/dyn_config.hpp"

using namespace quorvin_config::dyn_config;
namespace fs = std::filesystem;

// The registry is process-wide: the empty-registry checks run first, in their own test.
TEST(DynConfig, A_EmptyRegistry) {
    EXPECT_EQ(json_map().dump(), "{}");
    EXPECT_EQ(get_widgets().dump(), "{}");
    update_dyn_config({{"video_left", 3}});
    // The update above came before any registration, so it left no entry. A caller then supplies
    // its own fallback, as the next line does with 560.
    EXPECT_FALSE(get<size_t>("video_left"));
    EXPECT_EQ(get<size_t>("video_left").value_or(560), 560u);
    EXPECT_EQ(json_map().dump(), "{}");
}

TEST(DynConfig, RegisteredSettingsReadUpdateAndShow) {
    register_setting<size_t>("test_width", 800, Widget{"number", {{"min", 16}}});
    register_setting<std::string>("test_name", "kiosk");
    EXPECT_EQ(get<size_t>("test_width"), 800u);
    EXPECT_FALSE(get<int>("test_width"));  // another type reads as none
    // The whole map is compared, so this test must run before those that register further
    // settings. Keys come out sorted, not in order of registration.
    EXPECT_EQ(json_map().dump(), R"({"test_name":{"value":"kiosk"},"test_width":{"value":800}})");
    // A setting registered without a Widget is shown as a text field with null options.
    EXPECT_EQ(
        get_widgets().dump(),
        R"({"test_name":{"options":null,"widget_type":"text"},"test_width":{"options":{"min":16},"widget_type":"number"}})");
    // Unknown keys are dropped, a value of the wrong JSON type keeps the current value,
    // the other keys of the same request are applied.
    update_dyn_config({{"unknown", 1}, {"test_width", 640}, {"test_name", 5}});
    EXPECT_EQ(get<size_t>("test_width"), 640u);
    EXPECT_EQ(get<std::string>("test_name"), "kiosk");
}

// Refused values are neither wrapped, truncated nor parsed from text: 1.5 does not become 1,
// 40,000 exceeds the int16_t maximum of 32,767, and 1e300 is far above the largest float.
TEST(DynConfig, ValuesOutsideTheTypesRangeKeepTheCurrentValue) {
    register_setting<uint32_t>("test_u32", 7);
    register_setting<int16_t>("test_i16", 7);
    register_setting<float>("test_float", 0.5f);
    struct Case {
        const char* key;
        Json value;
    } refused[] = {
        {"test_u32", 5'000'000'000LL},  // would wrap to 705032704
        {"test_u32", -1},
        {"test_u32", 1.5},
        {"test_i16", 40'000},
        {"test_i16", -40'000},
        {"test_float", 1e300},
        {"test_float", "0.5"},
    };
    for (auto& c : refused) {
        update_dyn_config({{c.key, c.value}});
        // The JSON view allows one check for all three C++ types. 0.5 is exact in binary, so the
        // float prints without rounding digits.
        EXPECT_EQ(json_map()[c.key]["value"].dump(), c.key == std::string("test_float") ? "0.5" : "7") << c.value;
    }
    // The limits themselves are accepted, and so is a whole number for a float setting.
    update_dyn_config({{"test_u32", 4'294'967'295LL}, {"test_i16", -32'768}, {"test_float", -2}});
    EXPECT_EQ(get<uint32_t>("test_u32"), 4'294'967'295u);
    EXPECT_EQ(get<int16_t>("test_i16"), -32'768);
    EXPECT_EQ(get<float>("test_float"), -2.0f);
}

TEST(DynConfig, AnUpdateOfAnUnregisteredKeyInsertsNothing) {
    update_dyn_config({{"orphan", 1}});
    EXPECT_FALSE(get<int>("orphan"));
    // get also gives none for a type mismatch, so the map is checked to prove that no entry
    // exists.
    EXPECT_FALSE(json_map().contains("orphan"));
}

TEST(DynConfig, SaveWritesCompactJsonOnlyWithPath) {
    char tmpl[] = "/tmp/halvo-dyn-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    // No save path is set yet, so this call must write nothing.
    save({{"a", 1}});
    EXPECT_TRUE(fs::is_empty(dir));
    set_save_path(dir / "dyn.json");
    save({{"b", Json::array({1, 2})}, {"a", "x"}});
    std::ifstream f(dir / "dyn.json");
    // The extra parentheses keep this from being parsed as a function declaration; the empty
    // braces are the end-of-stream iterator.
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, R"({"a":"x","b":[1,2]})");
    set_save_path(dir / "missing-dir" / "dyn.json");
    EXPECT_NO_THROW(save({{"a", 1}}));  // a failed write is ignored
    // The path outlives this test, so it is cleared before the directory goes.
    set_save_path(std::nullopt);
    fs::remove_all(dir);
}

TEST(DynConfig, ConcurrentReadsAndUpdates) {
    register_setting<size_t>("test_conc", 1);
    std::atomic<bool> stop{false};
    // A failed ASSERT returns from the lambda alone, so the updates still finish and join does not
    // hang.
    std::thread reader([&] {
        while (!stop) {
            auto v = get<size_t>("test_conc");
            ASSERT_TRUE(v);
            ASSERT_GE(*v, 1u);
        }
    });
    // Writes 1 to 1999, never below the registered 1, so the reader can demand at least 1 at any
    // moment.
    for (size_t i = 1; i < 2000; ++i) update_dyn_config({{"test_conc", i}});
    // Must come before join, or the reader would loop forever.
    stop = true;
    reader.join();
    EXPECT_EQ(get<size_t>("test_conc"), 1999u);
}
