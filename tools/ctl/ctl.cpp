// halvo-ctl: an operator's tool for kiosks on a NATS server.
//
//   halvo-ctl [--server URL] [--token T] [--ca FILE] [--cert FILE --key FILE]
//             [--machine ID] [--timeout SECONDS] [--json] [--watch SECONDS] COMMAND [ARGS]
//
// Commands: discover | status | info | config | set-config JSON | debug DETECTIONS SCREEN |
// resolution | image FILE | app JSON | restart | erase UUID | erase --before TIME |
// fleet-config [--operator NAME] MACHINE_ID=PUBLIC_KEY... (prints the NATS server's
// authorization block: each kiosk's key reaches its own subject only). The token may also come from
// HALVO_NATS_TOKEN, so that it does not show in process listings. Without --machine a
// command goes to the only kiosk that answers discovery; "status" asks every kiosk that
// answers, in parallel, prints one row each and exits 1 when one is unhealthy. "config"
// prints the settings as a table and "set-config" the values now held (status 1 when the
// kiosk refuses the update); --json prints the kiosks' answers as they are.
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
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

#include "print.hpp"
#include "quorvin_core/expected.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/rfc3339.hpp"
#include "quorvin_utils/text.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;


int usage() {
    std::fprintf(stderr,
                 "usage: halvo-ctl [--server URL] [--token T] [--ca FILE] [--cert FILE --key FILE]\n"
                 "                 [--machine ID] [--timeout SECONDS] [--json] [--watch SECONDS] COMMAND [ARGS]\n"
                 "commands: discover | status | info | config | set-config JSON | debug DETECTIONS SCREEN |\n"
                 "          resolution | image FILE | app JSON | restart |\n"
                 "          erase UUID | erase --before TIME (RFC 3339: 2026-12-18T18:00:00Z) |\n"
                 "          fleet-config [--operator NAME] MACHINE_ID=PUBLIC_KEY... (the NATS server's permissions)\n"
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
// checked against that node's own host. The connection, or the reason there is none.
quorvin_core::Expected<natsConnection*> try_connect(const Options& o, const std::vector<std::string>& servers,
                                                    bool tls) {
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
    return quorvin_core::failure(natsStatus_GetText(s) + (detail.empty() ? "" : " (" + detail + ")"));
}

natsConnection* connect(const Options& o) {
    std::vector<std::string> servers = quorvin_utils::split_addresses(o.server);
    if (servers.empty()) die("no server address in --server");
    bool tls = o.ca || o.cert;
    for (const auto& s : servers) tls = tls || s.rfind("tls://", 0) == 0;
    quorvin_core::Expected<natsConnection*> nc = quorvin_core::failure("");
    if (!tls) {
        nc = try_connect(o, servers, false);
    } else {
        for (const auto& s : servers) {
            if ((nc = try_connect(o, {s}, true))) break;
        }
    }
    if (nc) return *nc;
    die("cannot connect to " + quorvin_utils::redacted_addresses(o.server) + ": " + nc.error());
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
        bool healthy = ctl::print_status(answers, o.json);
        std::fflush(stdout);
        if (!o.watch_s) return healthy ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::duration<double>(*o.watch_s));
    }
}

// A request of the other commands: its body, the file an image goes to, whether the kiosk
// answers. Nothing for an unknown command or a wrong number of arguments.
struct Request {
    Json body;
    std::string file;
    bool expect_reply = true;
};

std::optional<Request> request_for(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    size_t n = args.size() - 1;
    auto plain = [&](const char* name, size_t wanted, Json payload = nullptr) -> std::optional<Request> {
        if (n != wanted) return std::nullopt;
        return Request{{{"command", name}, {"payload", std::move(payload)}}, "", true};
    };
    if (command == "info" || command == "config" || command == "resolution") return plain(command.c_str(), 0);
    if (command == "set-config") return n == 1 ? plain("set_config", 1, parse_json_arg(args[1])) : std::nullopt;
    if (command == "debug" && n == 2)
        return plain("debug", 2, {{"detections", to_bool(args[1])}, {"screen", to_bool(args[2])}});
    if (command == "image" && n == 1) return Request{{{"command", "image"}, {"payload", nullptr}}, args[1], true};
    if (command == "app" && n == 1) return Request{{{"command", "app"}, {"payload", parse_json_arg(args[1])}}, "", false};
    if (command == "restart" && n == 0) return Request{{{"command", "restart"}, {"payload", nullptr}}, "", false};
    // The kiosk checks the uuid and the time, and names what is wrong with them.
    if (command == "erase" && n == 1 && args[1].rfind("--", 0) != 0) return plain("erase", 1, {{"uuid", args[1]}});
    if (command == "erase" && n == 2 && args[1] == "--before") {
        // A time in the future would take photos not made yet: refused here already (the kiosk
        // refuses it too, by its own clock).
        auto before = quorvin_utils::rfc3339(args[2]);
        auto now = std::filesystem::file_time_type::clock::now();
        if (before && *before > now + std::chrono::seconds(5))
            die("--before " + args[2] + " is later than this machine's clock (" + quorvin_utils::rfc3339_text(now) +
                "): nothing sent; a time in the future would erase photos not taken yet");
        return plain("erase", 2, {{"before", args[2]}});
    }
    return std::nullopt;
}

// The kiosk a command goes to: --machine, or the only one that answers discovery.
std::string target(natsConnection* nc, const Options& o, int64_t timeout_ms) {
    if (o.machine) return *o.machine;
    auto ids = machines(nc, timeout_ms);
    if (ids.size() != 1) die(std::to_string(ids.size()) + " kiosks answered discovery; name one with --machine");
    return ids[0];
}

// Prints a kiosk's answer as the command wants it; the exit status.
int show(const std::string& command, const std::string& machine, const std::string& data, const Request& request,
         const Options& o) {
    // A request that failed on the kiosk is answered with {"error": ...}.
    std::optional<Json> answer;
    try {
        answer = quorvin_utils::json::parse(data);
    } catch (const std::exception&) {}
    bool refused = answer && answer->is_object() && answer->contains("error");
    if (refused && command != "set-config")
        die("kiosk " + machine + " answered: " +
            ((*answer)["error"].is_string() ? (*answer)["error"].get<std::string>()
                                            : quorvin_utils::json::compact((*answer)["error"])));
    if (!request.file.empty()) {
        std::ofstream(request.file, std::ios::binary) << data;
        std::printf("wrote %zu bytes to %s\n", data.size(), request.file.c_str());
        return 0;
    }
    if (o.json || !answer) {
        std::printf("%s\n", data.c_str());
        return refused ? 1 : 0;
    }
    if (command == "config") return ctl::print_config(*answer);
    if (command == "set-config") return ctl::print_set_config(*answer, request.body["payload"]);
    if (command == "erase") return ctl::print_erased(machine, *answer);
    std::printf("%s\n", data.c_str());
    return 0;
}

int discover_command(natsConnection* nc, const Options& o, int64_t timeout_ms) {
    auto kiosks = discover(nc, timeout_ms);
    for (auto& k : kiosks) std::printf("%s\n", k.c_str());
    if (kiosks.empty()) die("no kiosk answered within " + std::to_string(o.timeout_s) + " s");
    return 0;
}

}  // namespace

// The NATS server's authorization block for a fleet: each kiosk's NKey may publish only its
// announcement (quorvin.register) and the answers to requests it got, and subscribe only to
// discovery (quorvin) and its own subject; the operator (a user whose password the server
// reads from HALVO_OPERATOR_PASSWORD in its environment) may ask every kiosk and read the
// answers. A stolen kiosk's key then reaches no other kiosk: it cannot ask one, listen in
// its place, or answer for it.
int fleet_config(const std::vector<std::string>& args) {
    std::string operator_user = "operator";
    std::vector<std::pair<std::string, std::string>> kiosks;
    auto token_ok = [](const std::string& t) {
        return !t.empty() && t.size() <= 256 && std::all_of(t.begin(), t.end(), [](unsigned char c) {
            return c > 0x20 && c < 0x7F && c != '.' && c != '*' && c != '>' && c != '"' && c != '\\';
        });
    };
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--operator") {
            if (i + 1 >= args.size() || !token_ok(args[i + 1])) die("--operator needs a user name (no spaces or quotes)");
            operator_user = args[++i];
            continue;
        }
        size_t eq = args[i].find('=');
        std::string id = args[i].substr(0, eq), key = eq == std::string::npos ? "" : args[i].substr(eq + 1);
        if (eq == std::string::npos || !token_ok(id))
            die("`" + args[i] + "` is not MACHINE_ID=PUBLIC_KEY (a machine id is a NATS subject token)");
        const bool nkey = key.size() == 56 && key[0] == 'U' && std::all_of(key.begin(), key.end(), [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
                          });
        if (!nkey) die("the key of " + id + " is no user NKey's public key (56 characters from U; halvo --check prints it)");
        for (auto& [other, other_key] : kiosks)
            if (other == id || other_key == key) die("machine " + id + " or its key is named twice");
        kiosks.emplace_back(id, key);
    }
    if (kiosks.empty()) return usage();
    std::printf("# Written by halvo-ctl fleet-config for %zu kiosks. Each kiosk's key may publish only its\n"
                "# announcement and its answers, and subscribe only to discovery and its own subject;\n"
                "# the operator's password comes from HALVO_OPERATOR_PASSWORD in the server's environment.\n"
                "authorization {\n  users = [\n",
                kiosks.size());
    for (auto& [id, key] : kiosks) {
        std::printf("    # %s\n    { nkey: \"%s\", permissions: {\n"
                    "        publish: { allow: [\"quorvin.register\"] },\n"
                    "        subscribe: { allow: [\"quorvin\", \"quorvin.%s\"] },\n"
                    "        allow_responses: true } }\n",
                    id.c_str(), key.c_str(), id.c_str());
    }
    std::printf("    # the operator (halvo-ctl)\n    { user: \"%s\", password: $HALVO_OPERATOR_PASSWORD, permissions: {\n"
                "        publish: { allow: [\"quorvin\", \"quorvin.*\"] },\n"
                "        subscribe: { allow: [\"quorvin.register\", \"_INBOX.>\"] } } }\n"
                "  ]\n}\n",
                operator_user.c_str());
    return 0;
}

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    const std::string& command = o.args[0];
    if (command == "fleet-config") return fleet_config(o.args);
    bool alone = o.args.size() == 1;
    if ((command == "discover" || command == "status") && !alone) return usage();
    std::optional<Request> request;
    if (command != "discover" && command != "status" && !(request = request_for(o.args))) return usage();
    natsConnection* nc = connect(o);
    const auto timeout_ms = static_cast<int64_t>(o.timeout_s * 1000);
    if (command == "discover") return discover_command(nc, o, timeout_ms);
    if (command == "status") return status(nc, o, timeout_ms);

    std::string machine = target(nc, o, timeout_ms);
    std::string subject = "quorvin." + machine;
    std::string body = request->body.dump();
    if (!request->expect_reply) {
        natsConnection_Publish(nc, subject.c_str(), body.data(), static_cast<int>(body.size()));
        natsConnection_Flush(nc);
        std::printf("sent %s to %s\n", command.c_str(), machine.c_str());
        return 0;
    }
    natsMsg* reply = nullptr;
    // An erasure waits for its turn behind the records the kiosk is storing (up to 10 s).
    const int64_t wait_ms = command == "erase" ? std::max<int64_t>(timeout_ms, 12000) : timeout_ms;
    natsStatus s =
        natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()), wait_ms);
    if (s != NATS_OK) {
        die("no reply from kiosk " + machine + " within " + std::to_string(wait_ms / 1000.0) + " s (" +
            natsStatus_GetText(s) + ")");
    }
    std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
    return show(command, machine, data, *request, o);
}
