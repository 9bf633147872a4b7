// NATS remote control: connection, discovery, requests and the snapshot.
#include "quorvin_networking/quorvin_nats.hpp"

#include <nats/nats.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <condition_variable>

#include "quorvin_config/dyn_config.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_networking/nkey.hpp"
#include "quorvin_networking/web_stats.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_networking/webserver.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"
#include "quorvin_utils/snapshot.hpp"

namespace quorvin_networking::quorvin_nats {

using quorvin_core::fail;

namespace {
constexpr const char* TARGET = "quorvin_networking::quorvin_nats";

std::shared_ptr<spdlog::logger> logger() { return quorvin_core::log::get(TARGET); }

struct OptionsDeleter {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
    void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
    void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

using quorvin_utils::json::compact;

constexpr size_t MAX_MACHINE_ID_BYTES = 256;

// Printable, without white space, wildcards or the token separator.
bool valid_subject_token(const std::string& s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || c == '.' || c == '*' || c == '>') return false;
    }
    return !s.empty();
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(a, b - a + 1);
}

// How many messages, and bytes, a subscription keeps waiting before the client drops the
// newest: a request is small, and an "image" reply is built one at a time, so a burst
// beyond these is dropped rather than queued for minutes.
constexpr int PENDING_MESSAGES = 4096;
constexpr int PENDING_BYTES = 8 * 1024 * 1024;

// Messages a subscription dropped in bursts (the client's slow-consumer notice): counted,
// logged once per burst; the subscription goes on.
class Drops {
public:
    explicit Drops(std::string subject) : subject(std::move(subject)) {}

    void check(natsSubscription* sub) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(sub, &dropped) != NATS_OK || dropped <= seen) return;
        NATS_STATS().dropped.fetch_add(static_cast<uint64_t>(dropped - seen), std::memory_order_relaxed);
        seen = dropped;
        auto now = std::chrono::steady_clock::now();
        if (logged && now - *logged < std::chrono::seconds(10)) return;
        logged = now;
        logger()->warn("Remote control on {} is flooded: {} messages dropped so far (at most {} wait); reading goes on",
                       subject, dropped, PENDING_MESSAGES);
    }

private:
    std::string subject;
    int64_t seen = 0;
    std::optional<std::chrono::steady_clock::time_point> logged;
};

// Waits for each next message of a subscription; nothing once it has ended (why in
// `status`). Dropped messages (a burst) are counted and do not end it.
MsgPtr next_message(natsSubscription* sub, natsStatus& status, Drops& drops) {
    for (;;) {
        natsMsg* m = nullptr;
        status = natsSubscription_NextMsg(&m, sub, 3600 * 1000);
        if (status == NATS_OK) return MsgPtr(m);
        if (status == NATS_SLOW_CONSUMER) {
            drops.check(sub);
            continue;
        }
        if (status != NATS_TIMEOUT) return nullptr;
    }
}

// Subscribes with the kiosk's pending limits, or logs why not and gives nothing.
SubscriptionPtr subscribe(natsConnection* nc, const std::string& subject) {
    natsSubscription* raw = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&raw, nc, subject.c_str());
    if (s != NATS_OK) {
        logger()->error("Cannot subscribe to {}: {}", subject, natsStatus_GetText(s));
        return nullptr;
    }
    natsSubscription_SetPendingLimits(raw, PENDING_MESSAGES, PENDING_BYTES);
    return SubscriptionPtr(raw);
}

// Runs a subscription's task: whatever escapes it is logged (and counts as its end), never
// the end of the process. True when the task ended; false when it was off by choice.
bool guarded(const char* name, const std::function<bool()>& task) {
    try {
        return task();
    } catch (const std::exception& e) {
        logger()->error("NATS {} task failed: {}", name, quorvin_core::long_form(e));
    } catch (...) {
        logger()->error("NATS {} task failed: unknown error", name);
    }
    return true;
}

// The error reply of a request whose handling failed.
std::string error_reply(const std::string& text) { return compact(Json{{"error", text}}); }

void publish(natsConnection* nc, const char* subject, const std::string& data, natsStatus* status = nullptr) {
    natsStatus s = natsConnection_Publish(nc, subject, data.data(), static_cast<int>(data.size()));
    if (status) *status = s;
}

// Each subscription returns when it ends (true), or at once when it is off by choice
// (false: there is nothing to serve, and nothing to start again).
bool subscribe_quorvin(natsConnection* nc, std::vector<std::filesystem::path> id_files) {
    SubscriptionPtr sub = subscribe(nc, "quorvin");
    if (!sub) return true;
    logger()->info("Subscribed to quorvin.");
    natsStatus status = NATS_OK;
    bool id_failed = false;
    Drops drops{"quorvin"};
    while (MsgPtr msg = next_message(sub.get(), status, drops)) {
        nlohmann::ordered_json announcement;
        try {
            announcement = {{"machine_id", machine_id(id_files)}, {"hostname", webapi::HOSTNAME()}};
            id_failed = false;
        } catch (const std::exception& e) {
            // Announced all the same, so that the operator sees which host needs care.
            std::string why = quorvin_core::long_form(e);
            if (!id_failed) logger()->error("Discovery: {}", why);
            id_failed = true;
            announcement = {{"machine_id", nullptr}, {"hostname", webapi::HOSTNAME()}, {"error", why}};
        }
        natsStatus s;
        publish(nc, "quorvin.register", compact(announcement), &s);
        if (s != NATS_OK) {
            logger()->error("Discovery stopped: cannot publish on quorvin.register: {}", natsStatus_GetText(s));
            return true;
        }
    }
    logger()->error("Subscription to quorvin ended: {}", natsStatus_GetText(status));
    return true;
}

bool subscribe_hostname(std::shared_ptr<SharedFrameInput> frame, natsConnection* nc,
                        std::optional<quorvin_core::Sender<Json>> app, uint32_t instance,
                        std::vector<std::filesystem::path> id_files, const StatusReport& report) {
    std::string id;
    try {
        id = machine_id(id_files);
    } catch (const std::exception& e) {
        logger()->error("Remote requests are off: {}", quorvin_core::long_form(e));
        return false;
    }
    std::string subject = "quorvin." + id;
    SubscriptionPtr sub = subscribe(nc, subject);
    if (!sub) return true;
    logger()->info("Subscribed to quorvin.{}", id);
    natsStatus status = NATS_OK;
    Drops drops{subject};
    while (MsgPtr msg = next_message(sub.get(), status, drops)) {
        std::string_view body(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
        std::optional<NatsRequest> request = parse_request(body);
        if (!request) continue;
        Reply reply;
        // A request that fails (a snapshot that cannot be encoded, memory running out)
        // fails alone: its requester hears why and the next request is served.
        try {
            reply = handle_request(*request, *frame, app, instance, subject, report);
        } catch (const std::exception& e) {
            std::string why = quorvin_core::long_form(e);
            logger()->error("Request '{}' failed: {}", quorvin_utils::cut_for_log(request->command), why);
            reply.bytes = error_reply(why);
        } catch (...) {
            logger()->error("Request '{}' failed: unknown error", quorvin_utils::cut_for_log(request->command));
            reply.bytes = error_reply("unknown error");
        }
        const char* to = natsMsg_GetReply(msg.get());
        if (reply.bytes && to && *to) publish(nc, to, *reply.bytes);  // failures are not retried
    }
    logger()->error("Subscription to {} ended: {}", subject, natsStatus_GetText(status));
    return true;
}
}  // namespace

std::string machine_id(const std::vector<std::filesystem::path>& files) {
    std::string tried;
    for (const auto& f : files) {
        std::ifstream in(f);
        if (in) {
            // An identifier is 32 hexadecimal digits; anything much longer is not one.
            std::string text(MAX_MACHINE_ID_BYTES + 1, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            if (!in.bad()) {
                text.resize(static_cast<size_t>(in.gcount()));
                std::string id = trim(text);
                if (id.empty()) fail("The machine identifier file " + f.string() + " is empty");
                if (text.size() > MAX_MACHINE_ID_BYTES || !valid_subject_token(id)) {
                    fail("The machine identifier in " + f.string() + " is not a usable NATS subject token");
                }
                return id;
            }
        }
        tried += (tried.empty() ? "" : ", ") + f.string();
    }
    fail("Cannot read the machine identifier from " + tried);
}

std::optional<std::string> get_image(SharedFrameInput& shared) {
    std::lock_guard lock(shared.mutex);
    const VideoFrame* frame = shared.input.read();
    if (!frame) return std::nullopt;
    return quorvin_utils::snapshot::half_size_jpeg(*frame);
}

std::optional<NatsRequest> parse_request(std::string_view body) {
    Json j;
    try {
        j = webapi::parse_json_strict(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (j.is_object()) {
        if (!j.contains("command") || !j.contains("payload") || !j["command"].is_string()) return std::nullopt;
        return NatsRequest{j["command"].get<std::string>(), j["payload"]};
    }
    if (j.is_array() && j.size() == 2 && j[0].is_string()) return NatsRequest{j[0].get<std::string>(), j[1]};
    return std::nullopt;
}

NatsStats& NATS_STATS() {
    static NatsStats stats;
    return stats;
}

void NatsStats::request(std::string_view command) {
    size_t i = 0;
    while (i + 1 < std::size(NATS_COMMANDS) && command != NATS_COMMANDS[i]) ++i;
    requests[i].fetch_add(1, std::memory_order_relaxed);
}

Reply handle_request(const NatsRequest& request, SharedFrameInput& frame,
                     const std::optional<quorvin_core::Sender<Json>>& app, uint32_t instance,
                     const std::string& origin, const StatusReport& report) {
    namespace dc = quorvin_config::dyn_config;
    const std::string& c = request.command;
    const Json& payload = request.payload;
    NATS_STATS().request(c);
    if (c == "config") return {compact(Json{{"config", dc::json_map()}, {"widgets", dc::get_widgets()}})};
    if (c == "set_config") {
        if (!payload.is_object()) return {compact(Json{{"error", "Json config should be an object with string keys"}})};
        auto settings = payload.get<std::map<std::string, Json>>();
        // All or nothing: a refused update names the key and why, and changes nothing.
        if (auto refused =
                dc::update_checked(settings, "asked on " + (origin.empty() ? std::string("NATS") : origin))) {
            return {compact(Json{{"config", dc::json_map()}, {"error", refused->key + ": " + refused->why}})};
        }
        try {
            dc::save_values();
        } catch (const std::exception& e) {
            logger()->error("The settings are applied but not saved: {}", quorvin_core::long_form(e));
        }
        return {compact(Json{{"config", dc::json_map()}})};
    }
    if (c == "info") return {compact(Json{{"instance", instance}, {"machine_name", webapi::HOSTNAME()}})};
    if (c == "restart") {
        logger()->info("Restart command received");
        return {};
    }
    if (c == "resolution") return {compact(Json{{"resolution", "Unknown"}})};
    if (c == "debug") {
        std::optional<std::pair<bool, bool>> flags;
        if (payload.is_object() && payload.contains("detections") && payload.contains("screen") &&
            payload["detections"].is_boolean() && payload["screen"].is_boolean()) {
            flags = {payload["detections"].get<bool>(), payload["screen"].get<bool>()};
        } else if (payload.is_array() && payload.size() == 2 && payload[0].is_boolean() && payload[1].is_boolean()) {
            flags = {payload[0].get<bool>(), payload[1].get<bool>()};
        }
        if (flags) webserver::set_draw_debug(flags->first, flags->second);
        auto now = webserver::get_draw_debug();
        return {compact(Json{{"detections", now.detections}, {"screen", now.screen}})};
    }
    if (c == "image") return {get_image(frame)};
    if (c == "status") {
        std::string id = origin.rfind("quorvin.", 0) == 0 ? origin.substr(8) : origin;
        return {compact(report ? report(id) : Json{{"machine_id", id}})};
    }
    if (c == "app") {
        if (app) app->send(payload);  // nobody may be listening; that is fine
        return {};
    }
    logger()->info("Unknown command");
    return {};
}


namespace {
// The node a connection is on, without credentials ("" when none).
std::string connected_node(natsConnection* nc) {
    char url[512] = {0};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "";
    return redacted_address(url);
}

// One connection's life, shared with its callbacks and its subscription threads: it ends
// when the connection is closed for good or a subscription ends, and the worker then
// starts a new one.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> ended;  // why
    std::atomic<bool> closing{false};  // the worker closes it itself
    std::string node;                  // the node it is on (under the mutex)

    void on_node(std::string now) {
        std::lock_guard lock(mutex);
        node = std::move(now);
    }
    std::string current_node() {
        std::lock_guard lock(mutex);
        return node;
    }

    void end(std::string why) {
        {
            std::lock_guard lock(mutex);
            if (!ended) ended = std::move(why);
        }
        changed.notify_all();
    }
};

void on_disconnected(natsConnection*, void* closure) {
    auto* session = static_cast<Session*>(closure);
    NATS_STATS().connected.store(false, std::memory_order_relaxed);
    if (!session->closing) logger()->warn("Disconnected from nats at {}; reconnecting", session->current_node());
}
void on_reconnected(natsConnection* nc, void* closure) {
    auto* session = static_cast<Session*>(closure);
    NATS_STATS().connected.store(true, std::memory_order_relaxed);
    session->on_node(connected_node(nc));
    logger()->info("Reconnected to nats at {}", session->current_node());
}
void on_closed(natsConnection*, void* closure) {
    auto* session = static_cast<Session*>(closure);
    NATS_STATS().connected.store(false, std::memory_order_relaxed);
    if (!session->closing) session->end("the connection was closed for good");
}

using quorvin_utils::host_of;
}  // namespace

bool uses_tls(const quorvin_config::config::NatsConfig& config) {
    for (const auto& s : config.servers()) {
        if (s.rfind("tls://", 0) == 0) return true;
    }
    return config.ca_file || config.cert_file;
}

std::string set_up_tls(natsOptions* opts, const quorvin_config::config::NatsConfig& config,
                       const std::string& expected_host) {
    if (!uses_tls(config)) return "";
    std::string problems;
    auto note = [&](const std::string& what, natsStatus s) {
        if (s == NATS_OK) return;
        natsStatus last;
        const char* detail = nats_GetLastError(&last);
        problems += (problems.empty() ? "" : "; ") + what + ": " + natsStatus_GetText(s) +
                    (detail && *detail ? std::string(" (") + detail + ")" : "");
    };
    note("Cannot use TLS for nats", natsOptions_SetSecure(opts, true));
    if (config.ca_file) {
        note("Cannot load the certificate authority " + *config.ca_file,
             natsOptions_LoadCATrustedCertificates(opts, config.ca_file->c_str()));
    }
    if (config.cert_file && config.key_file) {
        note("Cannot load the certificate " + *config.cert_file + " and its key",
             natsOptions_LoadCertificatesChain(opts, config.cert_file->c_str(), config.key_file->c_str()));
    }
    note("Cannot ask for the server's host name", natsOptions_SetExpectedHostname(opts, expected_host.c_str()));
    return problems;
}

std::string credentials_warning(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return "";
    return fmt::format("{} can be read by others than its owner (mode {:04o}); make it readable by the kiosk's user only",
                       file, st.st_mode & 07777);
}

namespace {
// The last error of the NATS library on this thread, for a log line ("" when none).
std::string last_nats_error(natsStatus s) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    std::string out = natsStatus_GetText(s);
    if (text && *text && out.find(text) == std::string::npos) out += std::string(": ") + text;
    return out;
}

struct ConnectionPtrDeleter {
    void operator()(natsConnection* nc) const {
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
    }
};
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionPtrDeleter>;
}  // namespace

// How the kiosk reaches its nodes. Without TLS, or when every node has the same host, the
// client holds the whole list (and the nodes the cluster advertises) and moves between
// them by itself. With TLS and nodes of different hosts, each node's certificate is
// checked against that node's own host: the worker connects to one node at a time and
// moves to the next when its connection is lost.
std::vector<std::vector<std::string>> node_groups(const quorvin_config::config::NatsConfig& config) {
    std::vector<std::string> all = config.servers();
    bool one_host = true;
    for (const auto& s : all) one_host = one_host && host_of(s) == host_of(all.front());
    if (!uses_tls(config) || one_host) return {all};
    std::vector<std::vector<std::string>> groups;
    for (const auto& s : all) groups.push_back({s});
    return groups;
}

void Nats::run() {
    const auto groups = node_groups(config_);
    if (groups.empty() || groups.front().empty()) fail("No NATS server address in [nats] server");
    const bool one_node_at_a_time = groups.size() > 1;
    const std::string shown = redacted_address(config_.server);
    std::optional<std::string> nkey;
    for (const auto* file : {&config_.nkey_seed_file, &config_.creds_file}) {
        if (*file) {
            if (auto warning = credentials_warning(**file); !warning.empty()) logger()->warn("{}", warning);
        }
    }
    if (config_.nkey_seed_file) nkey = nkey::public_key_of_seed_file(*config_.nkey_seed_file);
    NATS_STATS().configured.store(true, std::memory_order_relaxed);

    size_t group = 0;
    uint64_t tries = 0;
    for (;;) {
        auto session = std::make_unique<Session>();
        natsOptions* raw_opts = nullptr;
        if (natsOptions_Create(&raw_opts) != NATS_OK) fail("Cannot create NATS connection options");
        std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);
        const auto& nodes = groups[group];
        std::vector<const char*> urls;
        for (const auto& n : nodes) urls.push_back(n.c_str());
        natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
        if (config_.token) natsOptions_SetToken(opts.get(), config_.token->c_str());
        if (nkey) natsOptions_SetNKeyFromSeed(opts.get(), nkey->c_str(), config_.nkey_seed_file->c_str());
        if (config_.creds_file) natsOptions_SetUserCredentialsFromFiles(opts.get(), config_.creds_file->c_str(), nullptr);
        if (std::string tls = set_up_tls(opts.get(), config_, host_of(nodes.front())); !tls.empty())
            logger()->error("{}", tls);
        natsOptions_SetSendAsap(opts.get(), true);
        if (one_node_at_a_time) {
            // The node's own host is checked: nodes the cluster advertises are not taken,
            // and a lost node is tried once more before the next one is.
            natsOptions_SetIgnoreDiscoveredServers(opts.get(), true);
            natsOptions_SetMaxReconnect(opts.get(), 1);
        } else {
            natsOptions_SetMaxReconnect(opts.get(), -1);  // a kiosk outlives any outage of its servers
        }
        natsOptions_SetReconnectWait(opts.get(), config_.reconnect_wait_ms);
        natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, session.get());
        natsOptions_SetReconnectedCB(opts.get(), on_reconnected, session.get());
        natsOptions_SetClosedCB(opts.get(), on_closed, session.get());

        natsConnection* raw = nullptr;
        ++tries;
        natsStatus s = natsConnection_Connect(&raw, opts.get());
        if (s != NATS_OK) {
            // A server that is absent at start-up (or after a session) is tried again at the
            // same pace; the first failure is logged, and the connection when it comes.
            if (tries == 1) {
                logger()->warn("Error connecting to nats. {}: {}; trying again every {} ms", shown, last_nats_error(s),
                               config_.reconnect_wait_ms);
            }
            group = (group + 1) % groups.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(config_.reconnect_wait_ms));
            continue;
        }
        ConnectionPtr nc(raw);
        NATS_STATS().connected.store(true, std::memory_order_relaxed);
        session->on_node(connected_node(nc.get()));
        if (tries == 1)
            logger()->info("Connected to nats at {}", session->current_node());
        else
            logger()->info("Connected to nats at {} after {} tries", session->current_node(), tries);
        tries = 0;

        // The subscriptions run on threads of their own, joined before the connection goes.
        // A subscription that is off by choice ends nothing.
        auto run = [&session](const char* name, std::function<bool()> task) {
            return std::thread([&session, name, task = std::move(task)] {
                if (guarded(name, task)) session->end(fmt::format("the {} subscription ended", name));
            });
        };
        std::thread discovery =
            run("discovery", [nc = nc.get(), ids = id_files_] { return subscribe_quorvin(nc, ids); });
        std::thread requests =
            run("requests", [this, nc = nc.get()] {
                return subscribe_hostname(frame_, nc, app_, instance_, id_files_, report_);
            });
        std::string why;
        {
            std::unique_lock lock(session->mutex);
            session->changed.wait(lock, [&] { return session->ended.has_value(); });
            why = *session->ended;
        }
        session->closing = true;
        natsConnection_Close(nc.get());  // ends both subscriptions' waits
        discovery.join();
        requests.join();
        nc.reset();
        NATS_STATS().connected.store(false, std::memory_order_relaxed);
        logger()->error("Remote control stopped ({}); connecting again", why);
        if (one_node_at_a_time) group = (group + 1) % groups.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(config_.reconnect_wait_ms));
    }
}

}  // namespace quorvin_networking::quorvin_nats
