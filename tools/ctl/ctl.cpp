// halvo-ctl: an operator's tool for kiosks on a NATS server.
//
//   halvo-ctl [--server URL] [--token T] [--machine ID] [--timeout SECONDS] [--json] COMMAND [ARGS]
//
// Commands: discover | info | config | set-config JSON | debug DETECTIONS SCREEN |
// resolution | image FILE | app JSON | restart. The token may also come from
// HALVO_NATS_TOKEN, so that it does not show in process listings. Without --machine the
// command goes to the only kiosk that answers discovery. "config" prints the settings as a
// table and "set-config" the values now held (status 1 when the kiosk refuses the
// update); --json prints the kiosk's answers as they are.
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_utils/json.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: halvo-ctl [--server URL] [--token T] [--machine ID] [--timeout SECONDS] [--json] COMMAND [ARGS]\n"
                 "commands: discover | info | config | set-config JSON | debug DETECTIONS SCREEN |\n"
                 "          resolution | image FILE | app JSON | restart\n"
                 "The token may also be given in HALVO_NATS_TOKEN.\n");
    return 2;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "halvo-ctl: %s\n", message.c_str());
    std::exit(1);
}

// Every announcement heard within the time-out, as sent (the machine identifier first).
std::vector<std::string> discover(natsConnection* nc, int64_t timeout_ms) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, nc, "quorvin.register") != NATS_OK) die("cannot subscribe to quorvin.register");
    natsConnection_Flush(nc);
    natsConnection_PublishString(nc, "quorvin", "");
    std::vector<std::string> kiosks;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, left) != NATS_OK) break;
        kiosks.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    return kiosks;
}

bool to_bool(const std::string& s) {
    if (s == "true" || s == "1" || s == "on") return true;
    if (s == "false" || s == "0" || s == "off") return false;
    die("expected true or false, got " + s);
}

nlohmann::json parse_json_arg(const std::string& text) {
    try {
        return quorvin_utils::json::parse(text);
    } catch (const std::exception& e) {
        die(std::string("not JSON: ") + e.what());
    }
}

std::string text_of(const nlohmann::json& j) { return j.is_null() ? "-" : quorvin_utils::json::compact(j); }

// The settings as a table: key, value, default and range (from the widgets' options).
int print_config(const nlohmann::json& answer) {
    const nlohmann::json& config = answer.value("config", nlohmann::json::object());
    const nlohmann::json& widgets = answer.value("widgets", nlohmann::json::object());
    std::printf("%-16s %-12s %-10s %s\n", "key", "value", "default", "range");
    for (auto& [key, entry] : config.items()) {
        nlohmann::json options = widgets.contains(key) ? widgets[key].value("options", nlohmann::json()) : nlohmann::json();
        std::string range = "-";
        if (options.is_object() && options.contains("min") && options.contains("max")) {
            range = text_of(options["min"]) + " to " + text_of(options["max"]);
            if (options.contains("step")) range += ", step " + text_of(options["step"]);
        }
        std::string initial = options.is_object() && options.contains("default") ? text_of(options["default"]) : "-";
        std::printf("%-16s %-12s %-10s %s\n", key.c_str(), text_of(entry.value("value", nlohmann::json())).c_str(),
                    initial.c_str(), range.c_str());
    }
    return 0;
}

// The values the kiosk now holds for the keys asked for, or its refusal (status 1).
int print_set_config(const nlohmann::json& answer, const nlohmann::json& asked) {
    if (answer.contains("error")) {
        std::fprintf(stderr, "halvo-ctl: refused: %s\n",
                     answer["error"].is_string() ? answer["error"].get<std::string>().c_str() : "?");
        return 1;
    }
    const nlohmann::json& config = answer.value("config", nlohmann::json::object());
    for (auto& [key, value] : asked.items()) {
        nlohmann::json now = config.contains(key) ? config[key].value("value", nlohmann::json()) : nlohmann::json();
        std::printf("%s = %s\n", key.c_str(), text_of(now).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = "nats://127.0.0.1:4222";
    std::optional<std::string> token;
    if (const char* t = std::getenv("HALVO_NATS_TOKEN"); t && *t) token = t;
    std::optional<std::string> machine;
    double timeout_s = 2.0;
    bool json_output = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
        if (a == "--server") server = value();
        else if (a == "--token") token = value();
        else if (a == "--machine") machine = value();
        else if (a == "--timeout") timeout_s = std::atof(value().c_str());
        else if (a == "--json") json_output = true;
        else if (a == "-h" || a == "--help") return usage();
        else args.push_back(a);
    }
    if (args.empty()) return usage();
    const std::string& command = args[0];
    auto need = [&](size_t n) {
        if (args.size() != n + 1) std::exit(usage());
    };

    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, server.c_str());
    if (token) natsOptions_SetToken(opts, token->c_str());
    natsOptions_SetSendAsap(opts, true);
    natsOptions_SetMaxReconnect(opts, 0);
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) die("cannot connect to " + server + ": " + natsStatus_GetText(s));
    const auto timeout_ms = static_cast<int64_t>(timeout_s * 1000);

    if (command == "discover") {
        need(0);
        auto kiosks = discover(nc, timeout_ms);
        for (auto& k : kiosks) std::printf("%s\n", k.c_str());
        if (kiosks.empty()) die("no kiosk answered within " + std::to_string(timeout_s) + " s");
        return 0;
    }

    nlohmann::json request;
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

    if (!machine) {
        auto kiosks = discover(nc, timeout_ms);
        if (kiosks.size() != 1) {
            die(std::to_string(kiosks.size()) + " kiosks answered discovery; name one with --machine");
        }
        try {
            machine = quorvin_utils::json::parse(kiosks[0]).at("machine_id").get<std::string>();
        } catch (const std::exception&) {
            die("cannot read the announcement " + kiosks[0]);
        }
    }
    std::string subject = "quorvin." + *machine;
    std::string body = request.dump();
    if (!expect_reply) {
        natsConnection_Publish(nc, subject.c_str(), body.data(), static_cast<int>(body.size()));
        natsConnection_Flush(nc);
        std::printf("sent %s to %s\n", command.c_str(), machine->c_str());
        return 0;
    }
    natsMsg* reply = nullptr;
    s = natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()), timeout_ms);
    if (s != NATS_OK) {
        die("no reply from kiosk " + *machine + " within " + std::to_string(timeout_s) + " s (" + natsStatus_GetText(s) + ")");
    }
    std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
    // A request that failed on the kiosk is answered with {"error": ...}.
    std::optional<nlohmann::json> answer;
    try {
        answer = quorvin_utils::json::parse(data);
    } catch (const std::exception&) {
    }
    if (answer && answer->is_object() && answer->contains("error") && command != "set-config") {
        die("kiosk " + *machine + " answered: " + quorvin_utils::json::compact((*answer)["error"]));
    }
    if (!file.empty()) {
        std::ofstream(file, std::ios::binary) << data;
        std::printf("wrote %zu bytes to %s\n", data.size(), file.c_str());
        return 0;
    }
    if (json_output || !answer) {
        std::printf("%s\n", data.c_str());
        return command == "set-config" && answer && answer->contains("error") ? 1 : 0;
    }
    if (command == "config") return print_config(*answer);
    if (command == "set-config") return print_set_config(*answer, request["payload"]);
    std::printf("%s\n", data.c_str());
    return 0;
}
