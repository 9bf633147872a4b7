// Start-up: configuration, front-end launch and fatal errors on the main thread.
#include "halvo/startup.hpp"

#include "quorvin_image/ffmpeg/hwaccel.hpp"
#include "quorvin_image/ffmpeg/orient.hpp"

#include <malloc.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/build_info.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/exit.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/spawn.hpp"
#include "quorvin_utils/text.hpp"

namespace halvo {

using quorvin_config::config_utils::TomlFields;

// Reads the kiosk's settings into a checked Config and holds the helpers that bring the process up
// or end it. from_toml takes the table key by key; an out-of-range number is reported as a problem
// and then replaced or left unset, so parsing goes on and one pass can collect several problems.
// init logs the build, then finds and reads halvo.toml, and launch_unity starts the front-end
// program. Both report failure through quorvin_core instead of returning an error to the caller.
// The child's wait and the memory trimming run on detached threads that nobody joins.
Config Config::from_toml(const toml::table& t, std::vector<std::string>* problems) {
    TomlFields f(t, problems);
    Config c;
    c.stream = f.required<std::string>("stream");
    c.unity_exec = f.required<std::string>("unity_exec");
    c.python = f.required<std::string>("python");
    c.script = f.required<std::string>("script");
    // Absent keys keep the record's defaults.
    std::optional<float> distance = f.optional<float>("min_shoulder_distance");
    // `distance` stays an optional beside the stored value because the choice between distance and
    // share below depends on whether the key was present, not on its number.
    c.min_shoulder_distance = distance.value_or(c.min_shoulder_distance);
    c.min_shoulder_share = f.optional<float>("min_shoulder_share");
    // Written as a negated range so that NaN is refused too, since every comparison with NaN is
    // false. 0 is refused and 1 is accepted.
    if (c.min_shoulder_share && !(*c.min_shoulder_share > 0.0f && *c.min_shoulder_share <= 1.0f)) {
        const toml::node* n = t.get("min_shoulder_share");
        f.problem(fmt::format("invalid value for key `min_shoulder_share`: {} is not above 0 and at most 1 (line {}, "
                              "column {})",
                              *c.min_shoulder_share, n->source().begin.line, n->source().begin.column));
        c.min_shoulder_share.reset();
    }
    // An explicit distance wins over a share. With a distance of 0.4 and a share of 0.3, the 0.3
    // moves to min_shoulder_share_unused and min_shoulder_share becomes empty. A share refused
    // above is already reset, so it never shows up as unused.
    if (distance && c.min_shoulder_share) c.min_shoulder_share_unused = std::exchange(c.min_shoulder_share, std::nullopt);
    c.reset_time_seconds = f.optional<float>("reset_time_seconds").value_or(c.reset_time_seconds);
    c.debug_mode = f.optional<bool>("debug_mode").value_or(c.debug_mode);
    std::optional<bool> dot = f.optional<bool>("hand_up_dot");
    c.hand_up_dot = dot.value_or(c.hand_up_dot);
    // This is the starting choice, from hand_up_dot or its default; a valid `hand_rule` replaces
    // it below.
    c.hand_rule = c.hand_up_dot ? activation::HandRule::Forearm : activation::HandRule::Height;
    if (std::optional<std::string> rule = f.optional<std::string>("hand_rule")) {
        const toml::node* n = t.get("hand_rule");
        std::optional<activation::HandRule> named;
        if (*rule == "forearm") named = activation::HandRule::Forearm;
        if (*rule == "height") named = activation::HandRule::Height;
        if (*rule == "raise") named = activation::HandRule::Raise;
        if (!named) {
            f.problem(fmt::format("invalid value for key `hand_rule`: \"{}\" is not forearm, height or raise (line {}, "
                                  "column {})",
                                  quorvin_utils::cut_for_log(*rule), n->source().begin.line, n->source().begin.column));
        } else if (dot && (*dot ? *named != activation::HandRule::Forearm : *named != activation::HandRule::Height)) {
            // Reached when both keys are given and disagree: true goes only with forearm and false
            // only with height, so "raise" conflicts with either. The rule picked from hand_up_dot
            // then stays in force.
            f.problem(fmt::format("`hand_rule` = \"{}\" and `hand_up_dot` = {} name different hand tests: keep "
                                  "`hand_rule` alone",
                                  *rule, *dot));
        } else {
            c.hand_rule = *named;
        }
    }
    c.hand_hold_ms = f.optional<uint32_t>("hand_hold_ms").value_or(c.hand_hold_ms);
    // The value is unsigned, so only the upper end needs a test: 3000 is kept, 3001 is reported
    // and becomes 0.
    if (c.hand_hold_ms > 3000) {
        const toml::node* n = t.get("hand_hold_ms");
        f.problem(fmt::format("invalid value for key `hand_hold_ms`: {} is not between 0 and 3000 (line {}, column {})",
                              c.hand_hold_ms, n->source().begin.line, n->source().begin.column));
        c.hand_hold_ms = 0;
    }
    c.detector_start_seconds = f.optional<uint32_t>("detector_start_seconds").value_or(c.detector_start_seconds);
    // The default must itself lie within 5 to 600. An absent key passes through this test with the
    // default, and the error branch relies on the key's node being in the table for its line and
    // column.
    if (c.detector_start_seconds < 5 || c.detector_start_seconds > 600) {
        const toml::node* n = t.get("detector_start_seconds");
        f.problem(fmt::format(
            "invalid value for key `detector_start_seconds`: {} is not between 5 and 600 (line {}, column {})",
            c.detector_start_seconds, n->source().begin.line, n->source().begin.column));
        // A fresh Config supplies the default, because the one in `c` has already been overwritten
        // by the refused value.
        c.detector_start_seconds = Config{}.detector_start_seconds;
    }
    if (std::optional<uint32_t> rotation = f.optional<uint32_t>("rotation")) {
        // Assigned only after the check, so a refused angle leaves the record's default in place
        // and nothing has to be undone.
        if (quorvin_image::ffmpeg::valid_rotation(*rotation)) {
            c.rotation = static_cast<uint32_t>(*rotation);
        } else {
            const toml::node* n = t.get("rotation");
            f.problem(fmt::format("invalid value for key `rotation`: {} is not 0, 90, 180 or 270 (line {}, column {})",
                                  *rotation, n->source().begin.line, n->source().begin.column));
        }
    }
    c.mirror = f.optional<bool>("mirror").value_or(c.mirror);
    c.camera_alarm_seconds = f.optional<uint32_t>("camera_alarm_seconds").value_or(c.camera_alarm_seconds);
    // As with detector_start_seconds, the default has to satisfy this range, since the message
    // looks up the key's node.
    if (c.camera_alarm_seconds < 5 || c.camera_alarm_seconds > 86400) {
        const toml::node* n = t.get("camera_alarm_seconds");
        f.problem(fmt::format(
            "invalid value for key `camera_alarm_seconds`: {} is not between 5 and 86400 (line {}, column {})",
            c.camera_alarm_seconds, n->source().begin.line, n->source().begin.column));
        c.camera_alarm_seconds = Config{}.camera_alarm_seconds;
    }
    c.button_device = f.optional<std::string>("button_device");
    if (c.button_device && c.button_device->empty()) f.problem("invalid value for key `button_device`: empty");
    if (std::optional<uint32_t> key = f.optional<uint32_t>("button_key")) {
        // The upper bound 0x2ff is 767, so the narrowing to uint16_t below cannot lose bits.
        if (*key >= 1 && *key <= 0x2ff) {
            c.button_key = static_cast<uint16_t>(*key);
        } else {
            const toml::node* n = t.get("button_key");
            f.problem(fmt::format("invalid value for key `button_key`: {} is no key code (1 to 767; 28 is Enter, 115 "
                                  "volume up) (line {}, column {})",
                                  *key, n->source().begin.line, n->source().begin.column));
        }
    }
    if (std::optional<std::string> hwaccel = f.optional<std::string>("hwaccel")) {
        if (quorvin_image::ffmpeg::valid_hwaccel(*hwaccel)) {
            c.hwaccel = *hwaccel;
        } else {
            const toml::node* n = t.get("hwaccel");
            f.problem(fmt::format(
                "invalid value for key `hwaccel`: \"{}\" is not none, auto, vaapi, cuda, drm or v4l2m2m (line {}, column {})",
                quorvin_utils::cut_for_log(*hwaccel), n->source().begin.line, n->source().begin.column));
        }
    }
    return c;
}

namespace startup {

Config init() {
    namespace cu = quorvin_config::config_utils;
    // Under the target that operators' log filters have always named for start-up.
    auto log = quorvin_core::log::get("halvo::util");
    log->info("Starting app {}", "halvo");
    log->info("Version {} (revision {})", quorvin_core::build::version(), quorvin_core::build::revision());
    std::filesystem::path path;
    try {
        path = cu::find("halvo.toml");
    } catch (...) {
        quorvin_core::fail(fmt::format("Couldn't find config file {}", "halvo.toml"));
    }
    // Finding and reading have separate handlers so that the message tells a file that was not
    // found from one that did not load, and the second can name the path. Neither handler returns
    // a Config, so fail must not return.
    try {
        return cu::read<Config>(path);
    } catch (...) {
        quorvin_core::fail(fmt::format("Couldn't load config file at {}", cu::quoted(path)));
    }
}

pid_t launch_unity(const std::string& program) {
    pid_t pid = 0;
    int err = quorvin_core::spawn_clean({program}, pid);
    // The error arrives as spawn_clean's return value, and `pid` is used only when that is 0.
    if (err != 0) {
        quorvin_core::log::get("halvo")->error("{}", quorvin_core::os_error_text(err));
        quorvin_core::fail_errno("Cannot start unity exec", err);
    }
    // A child that has exited stays a zombie until its parent waits for it, so this thread does
    // the waiting and discards the status. Other code must not wait for the same pid: only one
    // waiter gets the result. After the wait, the number may be reused for another process.
    std::thread([pid] {
        int status;
        // Only an interrupted wait is repeated; the child's end or any other error ends the
        // thread.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return pid;
}

void fatal(const std::exception& e) {
    // The text has to go out first, as the next call ends the process with status 1.
    quorvin_core::log::fatal_to_stderr("Error: " + quorvin_core::long_form(e));
    quorvin_core::exit_now(1);
}

void start_memory_trimmer() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::minutes(1));
            // Returns free heap memory to the kernel, with no extra room kept at the top of the
            // heap. The sleep comes first, so the first trim happens a minute after the start.
            malloc_trim(0);
        }
    }).detach();
}

}  // namespace startup
}  // namespace halvo
