// NATS remote control: the connection, its sessions and TLS (the subscriptions and the
// requests have files of their own).
#include "quorvin_networking/quorvin_nats.hpp"

#include "nats_internal.hpp"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_networking/nkey.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::quorvin_nats {

using quorvin_core::fail;

using detail::logger;

namespace {

struct OptionsDeleter {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

}  // namespace

namespace {
// The node a connection is on, without credentials ("" when none).
std::string connected_node(natsConnection* nc) {
    char url[512] = {0};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "";
    return redacted_address(url);
}

// One connection's life, shared by the worker, its subscription threads and the client's
// callbacks: it ends when the connection is closed for good or a subscription ends, and the
// worker then starts a new one.
struct Session {
    quorvin_core::Mutex mutex;
    quorvin_core::CondVar changed;
    std::optional<std::string> ended GUARDED_BY(mutex);  // why
    std::atomic<bool> closing{false};                    // the worker closes it itself
    std::string node GUARDED_BY(mutex);                  // the node it is on

    void on_node(std::string now) {
        quorvin_core::MutexLock lock(mutex);
        node = std::move(now);
    }
    std::string current_node() {
        quorvin_core::MutexLock lock(mutex);
        return node;
    }

    void end(std::string why) {
        {
            quorvin_core::MutexLock lock(mutex);
            if (!ended) ended = std::move(why);
        }
        changed.notify_all();
    }
    // Waits until the session has ended; gives why.
    std::string wait_for_end() {
        quorvin_core::MutexLock lock(mutex);
        while (!ended) changed.wait(mutex);
        return *ended;
    }
};

// The sessions the client's callbacks may still reach, by number: a callback is given its
// session's number (no pointer), and finds the session here under the registry's lock. The
// closed callback, the client's last call for a connection, takes it out, so a session
// lives until no callback can reach it any more; a connection that was never made calls
// nothing back, and the worker takes it out itself.
class Sessions {
public:
    uintptr_t add(std::shared_ptr<Session> s) {
        quorvin_core::MutexLock lock(mutex_);
        sessions_.emplace(++last_, std::move(s));
        return last_;
    }
    std::shared_ptr<Session> find(uintptr_t id) {
        quorvin_core::MutexLock lock(mutex_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Session> take(uintptr_t id) {
        quorvin_core::MutexLock lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return nullptr;
        auto s = std::move(it->second);
        sessions_.erase(it);
        return s;
    }

private:
    quorvin_core::Mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mutex_);
    uintptr_t last_ GUARDED_BY(mutex_) = 0;
};

Sessions& SESSIONS() {
    static Sessions sessions;
    return sessions;
}

uintptr_t id_of(void* closure) { return reinterpret_cast<uintptr_t>(closure); }

void on_disconnected(natsConnection*, void* closure) {
    NATS_STATS().connected.store(false, std::memory_order_relaxed);
    auto session = SESSIONS().find(id_of(closure));
    if (session && !session->closing)
        logger()->warn("Disconnected from nats at {}; reconnecting", session->current_node());
}
void on_reconnected(natsConnection* nc, void* closure) {
    NATS_STATS().connected.store(true, std::memory_order_relaxed);
    auto session = SESSIONS().find(id_of(closure));
    if (!session) return;
    session->on_node(connected_node(nc));
    logger()->info("Reconnected to nats at {}", session->current_node());
}
void on_closed(natsConnection*, void* closure) {
    NATS_STATS().connected.store(false, std::memory_order_relaxed);
    auto session = SESSIONS().take(id_of(closure));  // no callback comes after this one
    if (session && !session->closing) session->end("the connection was closed for good");
}

using quorvin_utils::host_of;
}  // namespace

bool uses_tls(const quorvin_config::config::NatsConfig& config) {
    for (const auto& s : config.servers()) {
        if (s.rfind("tls://", 0) == 0) return true;
    }
    return config.ca_file || config.cert_file;
}

quorvin_core::Expected<> set_up_tls(natsOptions* opts, const quorvin_config::config::NatsConfig& config,
                                    const std::string& expected_host) {
    if (!uses_tls(config)) return {};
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
    if (!problems.empty()) return quorvin_core::failure(problems);
    return {};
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

namespace {

// The options of one connection to a group of nodes: credentials, TLS, reconnection and the
// session's callbacks.
std::unique_ptr<natsOptions, OptionsDeleter> connection_options(const quorvin_config::config::NatsConfig& config,
                                                                const std::vector<std::string>& nodes,
                                                                const std::optional<std::string>& nkey,
                                                                bool one_node_at_a_time, uintptr_t session) {
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) fail("Cannot create NATS connection options");
    std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
    std::vector<const char*> urls;
    for (const auto& n : nodes) urls.push_back(n.c_str());
    natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
    if (config.token) natsOptions_SetToken(opts.get(), config.token->c_str());
    if (nkey) natsOptions_SetNKeyFromSeed(opts.get(), nkey->c_str(), config.nkey_seed_file->c_str());
    if (config.creds_file) natsOptions_SetUserCredentialsFromFiles(opts.get(), config.creds_file->c_str(), nullptr);
    if (auto tls = set_up_tls(opts.get(), config, host_of(nodes.front())); !tls) logger()->error("{}", tls.error());
    natsOptions_SetSendAsap(opts.get(), true);
    if (one_node_at_a_time) {
        // The node's own host is checked: nodes the cluster advertises are not taken,
        // and a lost node is tried once more before the next one is.
        natsOptions_SetIgnoreDiscoveredServers(opts.get(), true);
        natsOptions_SetMaxReconnect(opts.get(), 1);
    } else {
        natsOptions_SetMaxReconnect(opts.get(), -1);  // a kiosk outlives any outage of its servers
    }
    natsOptions_SetReconnectWait(opts.get(), config.reconnect_wait_ms);
    void* closure = reinterpret_cast<void*>(session);  // a number, not a pointer: see Sessions
    natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, closure);
    natsOptions_SetReconnectedCB(opts.get(), on_reconnected, closure);
    natsOptions_SetClosedCB(opts.get(), on_closed, closure);
    return opts;
}

// With a key of its own, the kiosk asks the server whether its connection may reach beyond
// its own subjects: a subscription and a publication on a subject of no kiosk, each
// answered by the server with a permissions violation when it is bounded. A fleet whose
// server lets every kiosk's key subscribe or publish anywhere lets a stolen kiosk ask, listen
// to and answer for every other: one warning says so. A server that does not answer in time
// tells nothing, and nothing is said.
void warn_if_unbounded(natsConnection* nc) {
    static constexpr const char* PROBE = "quorvin.halvo-permission-probe";
    static constexpr int64_t WAIT_MS = 2000;
    auto refused = [nc](const char* what) {
        const char* text = nullptr;
        natsStatus last = natsConnection_GetLastError(nc, &text);
        return last == NATS_NOT_PERMITTED && text && std::strstr(text, what) != nullptr;
    };
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, nc, PROBE) != NATS_OK) return;
    const bool flushed = natsConnection_FlushTimeout(nc, WAIT_MS) == NATS_OK;
    const bool may_subscribe = flushed && !refused("Subscription");
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    if (!flushed) return;
    if (natsConnection_PublishString(nc, PROBE, "") != NATS_OK || natsConnection_FlushTimeout(nc, WAIT_MS) != NATS_OK)
        return;
    const bool may_publish = !refused("Publish");
    static std::atomic<bool> warned{false};
    if ((!may_subscribe && !may_publish) || warned.exchange(true)) return;
    logger()->warn("The NATS server lets this kiosk's key {} subjects of other kiosks ({}): a stolen kiosk's key would "
                   "reach them all. Give each kiosk's key its own permissions (halvo-ctl fleet-config writes them)",
                   may_subscribe && may_publish ? "subscribe to and publish on" : may_subscribe ? "subscribe to" : "publish on",
                   PROBE);
}

// The public key of the configured NKey seed, after warning about credentials files that
// others can read. Throws naming the seed or credentials file that cannot be used.
std::optional<std::string> checked_credentials(const quorvin_config::config::NatsConfig& config) {
    for (const auto* file : {&config.nkey_seed_file, &config.creds_file}) {
        if (*file) {
            if (auto warning = credentials_warning(**file); !warning.empty()) logger()->warn("{}", warning);
        }
    }
    if (config.creds_file) nkey::public_key_of_creds_file(*config.creds_file);
    if (config.nkey_seed_file) return nkey::public_key_of_seed_file(*config.nkey_seed_file);
    return std::nullopt;
}

// Remote control stays off for good (credentials that cannot be used): the kiosk runs on.
[[noreturn]] void idle_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Runs the subscriptions on threads of their own until the session ends, then closes the
// connection and joins them; gives why it ended. A subscription that is off by choice
// ends nothing.
std::string serve(Session& session, natsConnection* nc, std::function<bool()> discovery,
                  std::function<bool()> requests) {
    auto start = [&session](const char* name, std::function<bool()> task) {
        return std::thread([&session, name, task = std::move(task)] {
            if (detail::guarded(name, task)) session.end(fmt::format("the {} subscription ended", name));
        });
    };
    std::thread a = start("discovery", std::move(discovery));
    std::thread b = start("requests", std::move(requests));
    std::string why = session.wait_for_end();
    session.closing = true;
    natsConnection_Close(nc);  // ends both subscriptions' waits
    a.join();
    b.join();
    return why;
}

}  // namespace

void Nats::run() {
    const auto groups = node_groups(config_);
    if (groups.empty() || groups.front().empty()) fail("No NATS server address in [nats] server");
    const bool one_node_at_a_time = groups.size() > 1;
    NATS_STATS().configured.store(true, std::memory_order_relaxed);
    std::optional<std::string> nkey;
    try {
        nkey = checked_credentials(config_);
    } catch (const std::exception& e) {
        // As for credentials the server refuses: said once, and the kiosk runs on without
        // remote control (a restart with a mended file switches it on).
        logger()->error("Remote control is off: {}", quorvin_core::long_form(e));
        idle_forever();
    }
    size_t group = 0;
    uint64_t tries = 0;
    for (;;) {
        auto session = std::make_shared<Session>();
        const uintptr_t id = SESSIONS().add(session);
        auto opts = connection_options(config_, groups[group], nkey, one_node_at_a_time, id);
        natsConnection* raw = nullptr;
        ++tries;
        if (natsStatus s = natsConnection_Connect(&raw, opts.get()); s != NATS_OK) {
            SESSIONS().take(id);  // no callback will come
            // A server that is absent at start-up (or after a session) is tried again at the
            // same pace; the first failure is logged, and the connection when it comes.
            if (tries == 1) {
                logger()->warn("Error connecting to nats. {}: {}; trying again every {} ms",
                               quorvin_utils::redacted_addresses(config_.server), last_nats_error(s),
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
        if (nkey || config_.creds_file) warn_if_unbounded(nc.get());
        std::string why = serve(
            *session, nc.get(), [nc = nc.get(), ids = id_files_] { return detail::subscribe_quorvin(nc, ids); },
            [this, nc = nc.get()] { return detail::subscribe_hostname(frame_, nc, app_, instance_, id_files_, report_); });
        nc.reset();
        NATS_STATS().connected.store(false, std::memory_order_relaxed);
        logger()->error("Remote control stopped ({}); connecting again", why);
        if (one_node_at_a_time) group = (group + 1) % groups.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(config_.reconnect_wait_ms));
    }
}

}  // namespace quorvin_networking::quorvin_nats
