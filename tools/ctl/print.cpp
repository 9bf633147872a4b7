// halvo-ctl's printing.
#include "print.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "quorvin_utils/health.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace ctl {

namespace {

// Prints what kiosks answered: a fleet's status, one kiosk's settings, the outcome of a change and
// of an erasure. Each printing function takes answers that are already fetched, writes a table or
// sentences to stdout (a refusal goes to stderr) and returns a result for its caller. No state is
// kept between calls, so their order is free. The helpers in the unnamed namespace give gaps a
// printable form: null and negative durations become "-", a missing number becomes -1.
std::string text_of(const Json& j) { return j.is_null() ? "-" : quorvin_utils::json::compact(j); }

double number(const Json& j, const char* a, const char* b) {
    // The checks run from the outside in because operator[] on a const Json requires the key to
    // exist. For a = "camera" and b = "fps" this reads j.camera.fps, and -1 means that some level
    // is absent or has another type.
    if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_number()) return -1;
    return j[a][b].get<double>();
}

// Which parts of a kiosk are unhealthy, by the kiosk's own rule ("" when it is healthy):
// "camera", "camera,detector", ...
std::string trouble(const Json& s) {
    std::string parts;
    const Json problems = quorvin_utils::health::problems(s);
    // Only the keys of the problems are joined; an empty result is what print_status takes as
    // healthy.
    for (auto it = problems.begin(); it != problems.end(); ++it) parts += (parts.empty() ? "" : ",") + it.key();
    return parts;
}

std::string seconds_text(double s) {
    char buf[32];
    // print_status passes -1 when a report has no uptime_s.
    if (s < 0) return "-";
    // Each unit is kept until two of the next are reached, so short times stay precise: 119 gives
    // "119s", 120 gives "2m", 7200 gives "2h" and 172800 gives "2d".
    if (s < 120)
        std::snprintf(buf, sizeof buf, "%.0fs", s);
    else if (s < 7200)
        std::snprintf(buf, sizeof buf, "%.0fm", s / 60);
    else if (s < 172800)
        std::snprintf(buf, sizeof buf, "%.0fh", s / 3600);
    else
        std::snprintf(buf, sizeof buf, "%.0fd", s / 86400);
    return buf;
}

std::string version_summary(const std::map<std::string, int>& versions, size_t kiosks) {
    // The versions that most kiosks run first; equals in the order of their text.
    // "versions: 0.2.0 on 5, 0.1.0 on 3 (9 kiosks, 1 without an answer)"
    std::vector<std::pair<std::string, int>> order(versions.begin(), versions.end());
    // The map delivers the versions in text order and a stable sort keeps that order among equal
    // counts; std::sort would not promise it.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    int answered = 0;
    std::string text = "versions:";
    for (size_t i = 0; i < order.size(); ++i) {
        text += (i ? ", " : " ") + order[i].first + " on " + std::to_string(order[i].second);
        answered += order[i].second;
    }
    if (order.empty()) text += " none";
    text += " (" + std::to_string(kiosks) + (kiosks == 1 ? " kiosk" : " kiosks");
    // Kiosks without a usable answer are not in the map, so the difference is their number: 5 + 3
    // answered of 9 leaves 1. The comparison also keeps the unsigned subtraction from wrapping.
    if (static_cast<size_t>(answered) < kiosks) text += ", " + std::to_string(kiosks - answered) + " without an answer";
    return text + ")";
}

}  // namespace

// One row per kiosk; true when every kiosk that answered is healthy and every kiosk answered.
bool print_status(const std::map<std::string, std::optional<std::string>>& answers, bool json) {
    bool healthy = true;
    Json all = Json::array();
    std::map<std::string, int> versions;  // kiosks that answered, by version
    if (!json) {
        std::printf("%-20s %-12s %-6s %-7s %-7s %-5s %-7s %-13s %s\n", "host", "version", "up", "camera", "detect",
                    "links", "waiting", "health", "last error");
    }
    for (const auto& [id, answer] : answers) {
        // Stays empty both when no answer came and when the answer does not parse, so one branch
        // below handles the two cases.
        std::optional<Json> s;
        if (answer) {
            try {
                s = quorvin_utils::json::parse(*answer);
            } catch (const std::exception&) {}
        }
        if (!s || !s->is_object()) {
            healthy = false;
            if (json)
                all.push_back(Json{{"machine_id", id}, {"error", "no answer"}});
            else
                std::printf("%-20s %-12s %-6s %-7s %-7s %-5s %-7s %-13s %s\n", id.substr(0, 20).c_str(), "-", "-", "-",
                            "-", "-", "-", "NO ANSWER", "-");
            // Skips the version tally, which is how version_summary can tell that this kiosk did
            // not answer.
            continue;
        }
        std::string why = trouble(*s);
        // On a mutable object operator[] yields null for an absent key, so is_string covers a
        // missing version as well as one of another type.
        std::string version = (*s)["version"].is_string() ? (*s)["version"].get<std::string>() : "?";
        ++versions[version];
        if (!why.empty()) healthy = false;
        // The JSON form passes the whole report on; health still counts towards the return value,
        // since it was judged above.
        if (json) {
            all.push_back(*s);
            continue;
        }
        int links = 0;
        if ((*s)["frontend"].is_object()) {
            for (auto& [name, l] : (*s)["frontend"].items()) links += l.value("connected", false) ? 1 : 0;
        }
        std::string last = "-";
        // The conditional produces a temporary copy, and binding it to a const reference keeps it
        // alive to the end of this loop pass.
        const Json& error = (*s)["web"].is_object() ? (*s)["web"]["last_error"] : Json();
        if (error.is_object())
            last = error.value("at", "") + " " + quorvin_utils::cut_for_log(error.value("text", ""), 60);
        char camera[16], detect[16];
        std::snprintf(camera, sizeof camera, "%.1f", number(*s, "camera", "fps"));
        std::snprintf(detect, sizeof detect, "%.1f", number(*s, "detector", "answers_per_s"));
        // The width in %-20s pads but does not cut, hence the substr to 20 bytes. A report without
        // a hostname is listed under the id it was asked by.
        std::printf("%-20s %-12s %-6s %-7s %-7s %-5s %-7.0f %-13s %s\n", s->value("hostname", id).substr(0, 20).c_str(),
                    version.c_str(), seconds_text(s->value("uptime_s", -1.0)).c_str(), camera, detect,
                    (std::to_string(links) + "/4").c_str(), number(*s, "web", "photos_waiting"),
                    why.empty() ? "ok" : ("UNHEALTHY: " + why).c_str(), last.c_str());
    }
    if (json) {
        // Printed once after the loop, so that the output is a single JSON array, with kiosks that
        // gave no answer as entries of their own.
        std::printf("%s\n", all.dump().c_str());
    } else {
        std::printf("\n%s\n", version_summary(versions, answers.size()).c_str());
    }
    return healthy;
}

// The settings as a table: key, value, default and range (from the widgets' options).
int print_config(const Json& answer) {
    // value() returns a copy, which the const reference keeps alive; an answer without the member
    // gives an empty table.
    const Json& config = answer.value("config", Json::object());
    const Json& widgets = answer.value("widgets", Json::object());
    std::printf("%-16s %-12s %-10s %s\n", "key", "value", "default", "range");
    for (auto& [key, entry] : config.items()) {
        // A setting without a widget gets null options and then shows "-" for both its default and
        // its range.
        Json options = widgets.contains(key) ? widgets[key].value("options", Json()) : Json();
        std::string range = "-";
        // A range needs both ends; the step is optional. With min 0, max 10 and step 2 the text is
        // "0 to 10, step 2".
        if (options.is_object() && options.contains("min") && options.contains("max")) {
            range = text_of(options["min"]) + " to " + text_of(options["max"]);
            if (options.contains("step")) range += ", step " + text_of(options["step"]);
        }
        std::string initial = options.is_object() && options.contains("default") ? text_of(options["default"]) : "-";
        std::printf("%-16s %-12s %-10s %s\n", key.c_str(), text_of(entry.value("value", Json())).c_str(),
                    initial.c_str(), range.c_str());
    }
    return 0;
}

// The values the kiosk now holds for the keys asked for, or its refusal (status 1).
int print_set_config(const Json& answer, const Json& asked) {
    // The presence of "error" alone decides that this is a refusal, whatever its type; nothing is
    // then written to stdout.
    if (answer.contains("error")) {
        std::fprintf(stderr, "halvo-ctl: refused: %s\n",
                     answer["error"].is_string() ? answer["error"].get<std::string>().c_str() : "?");
        return 1;
    }
    const Json& config = answer.value("config", Json::object());
    // The keys come from the request but the values from the answer, so the output shows what the
    // kiosk holds even if that differs from what was asked. A key absent from the answer prints
    // "-".
    for (auto& [key, value] : asked.items()) {
        Json now = config.contains(key) ? config[key].value("value", Json()) : Json();
        std::printf("%s = %s\n", key.c_str(), text_of(now).c_str());
    }
    return 0;
}

// What an erasure removed, and whether the web service keeps copies of it.
int print_erased(const std::string& machine, const Json& answer) {
    // The type is tested on a Json first because value(key, 0) throws when the member is, say, a
    // string. Anything that is not a number counts as 0.
    auto count = [&](const char* key) { return answer.value(key, Json(0)).is_number() ? answer.value(key, 0) : 0; };
    const int erased = count("erased"), delivered = count("delivered_before"), on_way = count("on_their_way");
    std::printf("kiosk %s erased %d photo%s\n", machine.c_str(), erased, erased == 1 ? "" : "s");
    // Either count alone is enough for the notice. With 3 delivered and 2 on their way it reads
    // "received 3 of them and may have received 2 more".
    if (delivered || on_way)
        std::printf("the web service received %d of them%s: its copies stay there; ask it to erase them\n", delivered,
                    on_way ? (" and may have received " + std::to_string(on_way) + " more").c_str() : "");
    return 0;
}

}  // namespace ctl
