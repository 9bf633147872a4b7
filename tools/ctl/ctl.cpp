// halvo-ctl: an operator's tool for kiosks on a NATS server.
//
//   halvo-ctl [--server URL] [--token T] [--ca FILE] [--cert FILE --key FILE]
//             [--machine ID] [--timeout SECONDS] [--json] [--watch SECONDS] COMMAND [ARGS]
//
// Commands: discover | status | info | config | set-config JSON | debug DETECTIONS SCREEN |
// resolution | image FILE | app JSON | restart. The token may also come from
// HALVO_NATS_TOKEN, so that it does not show in process listings. Without --machine a
// command goes to the only kiosk that answers discovery; "status" asks every kiosk that
// answers, in parallel, prints one row each and exits 1 when one is unhealthy. "config"
// prints the settings as a table and "set-config" the values now held (status 1 when the
// kiosk refuses the update); --json prints the kiosks' answers as they are.
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_utils/health.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;


int usage() {
    std::fprintf(stderr,
                 "usage: halvo-ctl [--server URL] [--token T] [--ca FILE] [--cert FILE --key FILE]\n"
                 "                 [--machine ID] [--timeout SECONDS] [--json] [--watch SECONDS] COMMAND [ARGS]\n"
                 "commands: discover | status | info | config | set-config JSON | debug DETECTIONS SCREEN |\n"
                 "          resolution | image FILE | app JSON | restart\n"
                 "The token may also be given in HALVO_NATS_TOKEN.\n");
    return 2;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "halvo-ctl: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    std::string server = "nats://127.0.0.1:4222";
    std::optional<std::string> token, ca, cert, key, machine;
    double timeout_s = 2.0;
    bool json = false;
    std::optional<double> watch_s;
    std::vector<std::string> args;
};

// Connects to `servers` (several: any that answers); with TLS each node's certificate is
// checked against that node's own host. Gives nothing with the reason in `why`.
natsConnection* try_connect(const Options& o, const std::vector<std::string>& servers, bool tls, std::string& why) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    std::vector<const char*> urls;
    for (const auto& s : servers) urls.push_back(s.c_str());
    natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (o.token) natsOptions_SetToken(opts, o.token->c_str());
    natsOptions_SetSendAsap(opts, true);
    natsOptions_SetMaxReconnect(opts, 0);
    auto check = [&](natsStatus s, const std::string& what) {
        if (s == NATS_OK) return;
        natsOptions_Destroy(opts);
        die(what + ": " + natsStatus_GetText(s) + " (" + nats_GetLastError(nullptr) + ")");
    };
    if (tls) {
        check(natsOptions_SetSecure(opts, true), "cannot use TLS");
        if (o.ca) check(natsOptions_LoadCATrustedCertificates(opts, o.ca->c_str()), "cannot load " + *o.ca);
        if (o.cert)
            check(natsOptions_LoadCertificatesChain(opts, o.cert->c_str(), o.key->c_str()), "cannot load " + *o.cert);
        check(natsOptions_SetExpectedHostname(opts, quorvin_utils::host_of(servers.front()).c_str()),
              "cannot check the host name");
        natsOptions_SetIgnoreDiscoveredServers(opts, true);
    }
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (s == NATS_OK) return nc;
    std::string detail = nats_GetLastError(nullptr);
    why = natsStatus_GetText(s) + (detail.empty() ? "" : " (" + detail + ")");
    return nullptr;
}

natsConnection* connect(const Options& o) {
    std::vector<std::string> servers = quorvin_utils::split_addresses(o.server);
    if (servers.empty()) die("no server address in --server");
    bool tls = o.ca || o.cert;
    for (const auto& s : servers) tls = tls || s.rfind("tls://", 0) == 0;
    std::string why;
    if (!tls) {
        if (natsConnection* nc = try_connect(o, servers, false, why)) return nc;
    } else {
        for (const auto& s : servers) {
            if (natsConnection* nc = try_connect(o, {s}, true, why)) return nc;
        }
    }
    die("cannot connect to " + quorvin_utils::redacted_address(o.server) + ": " + why);
}

// Every announcement heard within the time-out, as sent (the machine identifier first).
std::vector<std::string> discover(natsConnection* nc, int64_t timeout_ms) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, nc, "quorvin.register") != NATS_OK)
        die("cannot subscribe to quorvin.register");
    natsConnection_Flush(nc);
    natsConnection_PublishString(nc, "quorvin", "");
    std::vector<std::string> kiosks;
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, left) != NATS_OK) break;
        kiosks.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    return kiosks;
}

// The machine identifiers of the kiosks that answer discovery.
std::vector<std::string> machines(natsConnection* nc, int64_t timeout_ms) {
    std::vector<std::string> ids;
    for (const std::string& a : discover(nc, timeout_ms)) {
        try {
            Json j = quorvin_utils::json::parse(a);
            if (j.value("machine_id", Json()).is_string()) ids.push_back(j["machine_id"].get<std::string>());
        } catch (const std::exception&) {
            std::fprintf(stderr, "halvo-ctl: ignoring the announcement %s\n",
                         quorvin_utils::cut_for_log(a, 200).c_str());
        }
    }
    return ids;
}

// Sends `body` to every kiosk at once and collects the answers within the time-out, each
// with its kiosk (nothing for a kiosk that did not answer).
std::map<std::string, std::optional<std::string>> ask_all(natsConnection* nc, const std::vector<std::string>& ids,
                                                          const std::string& body, int64_t timeout_ms) {
    char inbox[64];
    std::snprintf(inbox, sizeof inbox, "_INBOX.ctl%d.%lld", static_cast<int>(getpid()),
                  static_cast<long long>(Clock::now().time_since_epoch().count()));
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, nc, (std::string(inbox) + ".*").c_str()) != NATS_OK) die("cannot subscribe");
    std::map<std::string, std::optional<std::string>> answers;
    for (size_t i = 0; i < ids.size(); ++i) {
        answers[ids[i]] = std::nullopt;
        std::string reply = std::string(inbox) + "." + std::to_string(i);
        natsConnection_PublishRequest(nc, ("quorvin." + ids[i]).c_str(), reply.c_str(), body.data(),
                                      static_cast<int>(body.size()));
    }
    natsConnection_Flush(nc);
    size_t got = 0;
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < ids.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, left) != NATS_OK) break;
        std::string subject = natsMsg_GetSubject(m);
        size_t index = std::strtoull(subject.c_str() + std::string(inbox).size() + 1, nullptr, 10);
        if (index < ids.size() && !answers[ids[index]]) {
            answers[ids[index]] = std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
            ++got;
        }
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    return answers;
}

std::string text_of(const Json& j) { return j.is_null() ? "-" : quorvin_utils::json::compact(j); }

double number(const Json& j, const char* a, const char* b) {
    if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_number()) return -1;
    return j[a][b].get<double>();
}

// Which parts of a kiosk are unhealthy, by the kiosk's own rule ("" when it is healthy):
// "camera", "camera,detector", ...
std::string trouble(const Json& s) {
    std::string parts;
    const Json problems = quorvin_utils::health::problems(s);
    for (auto it = problems.begin(); it != problems.end(); ++it) parts += (parts.empty() ? "" : ",") + it.key();
    return parts;
}

std::string seconds_text(double s) {
    char buf[32];
    if (s < 0) return "-";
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

// One row per kiosk; true when every kiosk that answered is healthy and every kiosk answered.
bool print_status(const std::map<std::string, std::optional<std::string>>& answers, bool json) {
    bool healthy = true;
    Json all = Json::array();
    if (!json) {
        std::printf("%-20s %-6s %-7s %-7s %-5s %-7s %-13s %s\n", "host", "up", "camera", "detect", "links", "waiting",
                    "health", "last error");
    }
    for (const auto& [id, answer] : answers) {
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
                std::printf("%-20s %-6s %-7s %-7s %-5s %-7s %-13s %s\n", id.substr(0, 20).c_str(), "-", "-", "-", "-",
                            "-", "NO ANSWER", "-");
            continue;
        }
        std::string why = trouble(*s);
        if (!why.empty()) healthy = false;
        if (json) {
            all.push_back(*s);
            continue;
        }
        int links = 0;
        if ((*s)["frontend"].is_object()) {
            for (auto& [name, l] : (*s)["frontend"].items()) links += l.value("connected", false) ? 1 : 0;
        }
        std::string last = "-";
        const Json& error = (*s)["web"].is_object() ? (*s)["web"]["last_error"] : Json();
        if (error.is_object())
            last = error.value("at", "") + " " + quorvin_utils::cut_for_log(error.value("text", ""), 60);
        char camera[16], detect[16];
        std::snprintf(camera, sizeof camera, "%.1f", number(*s, "camera", "fps"));
        std::snprintf(detect, sizeof detect, "%.1f", number(*s, "detector", "answers_per_s"));
        std::printf("%-20s %-6s %-7s %-7s %-5s %-7.0f %-13s %s\n", s->value("hostname", id).substr(0, 20).c_str(),
                    seconds_text(s->value("uptime_s", -1.0)).c_str(), camera, detect,
                    (std::to_string(links) + "/4").c_str(), number(*s, "web", "photos_waiting"),
                    why.empty() ? "ok" : ("UNHEALTHY: " + why).c_str(), last.c_str());
    }
    if (json) std::printf("%s\n", all.dump().c_str());
    return healthy;
}

// The settings as a table: key, value, default and range (from the widgets' options).
int print_config(const Json& answer) {
    const Json& config = answer.value("config", Json::object());
    const Json& widgets = answer.value("widgets", Json::object());
    std::printf("%-16s %-12s %-10s %s\n", "key", "value", "default", "range");
    for (auto& [key, entry] : config.items()) {
        Json options = widgets.contains(key) ? widgets[key].value("options", Json()) : Json();
        std::string range = "-";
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
    if (answer.contains("error")) {
        std::fprintf(stderr, "halvo-ctl: refused: %s\n",
                     answer["error"].is_string() ? answer["error"].get<std::string>().c_str() : "?");
        return 1;
    }
    const Json& config = answer.value("config", Json::object());
    for (auto& [key, value] : asked.items()) {
        Json now = config.contains(key) ? config[key].value("value", Json()) : Json();
        std::printf("%s = %s\n", key.c_str(), text_of(now).c_str());
    }
    return 0;
}

bool to_bool(const std::string& s) {
    if (s == "true" || s == "1" || s == "on") return true;
    if (s == "false" || s == "0" || s == "off") return false;
    die("expected true or false, got " + s);
}

Json parse_json_arg(const std::string& text) {
    try {
        return quorvin_utils::json::parse(text);
    } catch (const std::exception& e) {
        die(std::string("not JSON: ") + e.what());
    }
}

Options parse_options(int argc, char** argv) {
    Options o;
    if (const char* t = std::getenv("HALVO_NATS_TOKEN"); t && *t) o.token = t;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
        if (a == "--server")
            o.server = value();
        else if (a == "--token")
            o.token = value();
        else if (a == "--machine")
            o.machine = value();
        else if (a == "--timeout")
            o.timeout_s = std::atof(value().c_str());
        else if (a == "--ca")
            o.ca = value();
        else if (a == "--cert")
            o.cert = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--json")
            o.json = true;
        else if (a == "--watch")
            o.watch_s = std::atof(value().c_str());
        else if (a == "-h" || a == "--help")
            std::exit(usage());
        else
            o.args.push_back(a);
    }
    if (o.cert.has_value() != o.key.has_value()) die("--cert and --key go together");
    if (o.args.empty()) std::exit(usage());
    return o;
}

int status(natsConnection* nc, const Options& o, int64_t timeout_ms) {
    for (;;) {
        std::vector<std::string> ids = o.machine ? std::vector<std::string>{*o.machine} : machines(nc, timeout_ms);
        if (ids.empty()) die("no kiosk answered discovery within " + std::to_string(o.timeout_s) + " s");
        auto answers = ask_all(nc, ids, R"({"command":"status","payload":null})", timeout_ms);
        if (o.watch_s) std::printf("\033[H\033[2J");  // redraw in place
        bool healthy = print_status(answers, o.json);
        std::fflush(stdout);
        if (!o.watch_s) return healthy ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::duration<double>(*o.watch_s));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    const auto& args = o.args;
    const std::string& command = args[0];
    auto need = [&](size_t n) {
        if (args.size() != n + 1) std::exit(usage());
    };
    natsConnection* nc = connect(o);
    const auto timeout_ms = static_cast<int64_t>(o.timeout_s * 1000);

    if (command == "discover") {
        need(0);
        auto kiosks = discover(nc, timeout_ms);
        for (auto& k : kiosks) std::printf("%s\n", k.c_str());
        if (kiosks.empty()) die("no kiosk answered within " + std::to_string(o.timeout_s) + " s");
        return 0;
    }
    if (command == "status") {
        need(0);
        return status(nc, o, timeout_ms);
    }

    Json request;
    std::string file;
    bool expect_reply = true;
    if (command == "info" || command == "config" || command == "resolution") {
        need(0);
        request = {{"command", command}, {"payload", nullptr}};
    } else if (command == "set-config") {
        need(1);
        request = {{"command", "set_config"}, {"payload", parse_json_arg(args[1])}};
    } else if (command == "debug") {
        need(2);
        request = {{"command", "debug"}, {"payload", {{"detections", to_bool(args[1])}, {"screen", to_bool(args[2])}}}};
    } else if (command == "image") {
        need(1);
        file = args[1];
        request = {{"command", "image"}, {"payload", nullptr}};
    } else if (command == "app") {
        need(1);
        request = {{"command", "app"}, {"payload", parse_json_arg(args[1])}};
        expect_reply = false;
    } else if (command == "restart") {
        need(0);
        request = {{"command", "restart"}, {"payload", nullptr}};
        expect_reply = false;
    } else {
        return usage();
    }

    std::string machine;
    if (o.machine) {
        machine = *o.machine;
    } else {
        auto ids = machines(nc, timeout_ms);
        if (ids.size() != 1) die(std::to_string(ids.size()) + " kiosks answered discovery; name one with --machine");
        machine = ids[0];
    }
    std::string subject = "quorvin." + machine;
    std::string body = request.dump();
    if (!expect_reply) {
        natsConnection_Publish(nc, subject.c_str(), body.data(), static_cast<int>(body.size()));
        natsConnection_Flush(nc);
        std::printf("sent %s to %s\n", command.c_str(), machine.c_str());
        return 0;
    }
    natsMsg* reply = nullptr;
    natsStatus s =
        natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()), timeout_ms);
    if (s != NATS_OK) {
        die("no reply from kiosk " + machine + " within " + std::to_string(o.timeout_s) + " s (" +
            natsStatus_GetText(s) + ")");
    }
    std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
    // A request that failed on the kiosk is answered with {"error": ...}.
    std::optional<Json> answer;
    try {
        answer = quorvin_utils::json::parse(data);
    } catch (const std::exception&) {}
    bool refused = answer && answer->is_object() && answer->contains("error");
    if (refused && command != "set-config") {
        die("kiosk " + machine + " answered: " + quorvin_utils::json::compact((*answer)["error"]));
    }
    if (!file.empty()) {
        std::ofstream(file, std::ios::binary) << data;
        std::printf("wrote %zu bytes to %s\n", data.size(), file.c_str());
        return 0;
    }
    if (o.json || !answer) {
        std::printf("%s\n", data.c_str());
        return refused ? 1 : 0;
    }
    if (command == "config") return print_config(*answer);
    if (command == "set-config") return print_set_config(*answer, request["payload"]);
    std::printf("%s\n", data.c_str());
    return 0;
}
