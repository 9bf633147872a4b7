// The application's configuration record, read from halvo.toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halvo/activation.hpp"
#include <vector>

#include "quorvin_config/toml_fwd.hpp"

namespace halvo {

// The application configuration, read from halvo.toml.
struct Config {
    std::string stream;
    std::string unity_exec;
    std::string python;
    std::string script;
    float min_shoulder_distance = 150.0f;
    // The same threshold as a share of the region's width (above 0, at most 1), so that it
    // fits the camera and region met; it applies unless min_shoulder_distance is set too
    // (then that one does, and the share is kept in `min_shoulder_share_unused` to be shown).
    std::optional<float> min_shoulder_share;
    std::optional<float> min_shoulder_share_unused;
    float reset_time_seconds = 2.5f;
    bool debug_mode = false;
    bool hand_up_dot = true;
    // The hand test ("forearm", "height", "raise"; hand_up_dot picks the first two) and how
    // long a hand must be up before it counts (0 to 3000 ms; 0: at once, as always).
    activation::HandRule hand_rule = activation::HandRule::Forearm;
    uint32_t hand_hold_ms = 0;
    // How long the pose detector may take from its start to its first answer (5 to 600).
    uint32_t detector_start_seconds = 60;
    // A camera on its side or upside down: the clockwise turn (0, 90, 180, 270) that makes
    // its pictures upright, and whether left and right are then swapped.
    uint32_t rotation = 0;
    bool mirror = false;
    // Decoding on the hardware: "none", "auto", "vaapi", "cuda", "drm" or "v4l2m2m".
    std::string hwaccel = "none";
    // How long a camera's pictures may show nothing before it is reported blank (5 to 86400).
    uint32_t camera_alarm_seconds = 60;
    // A button that counts as a raised hand (button.hpp): its evdev device and key code.
    std::optional<std::string> button_device;
    uint16_t button_key = 28;

    // With a problem list, every fault is recorded there (see TomlFields).
    static Config from_toml(const toml::table& t, std::vector<std::string>* problems = nullptr);
};

}  // namespace halvo
