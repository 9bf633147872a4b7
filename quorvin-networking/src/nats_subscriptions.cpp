// The NATS worker's subscriptions: discovery and remote requests, each on a thread of its
// own, reading with the kiosk's pending limits.
#include <nats/nats.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "nats_internal.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_networking/webapi.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_networking::quorvin_nats::detail {

namespace {

using quorvin_utils::json::compact;

struct SubscriptionDeleter {
    void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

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

// What a subscription gave: a message; a message the client took for a "no responders"
// status (an empty message with that status header, which anyone allowed to publish can send:
// the client hands out no message for it); or nothing more, because the subscription or its
// connection is gone (why in `status`).
struct Next {
    MsgPtr msg;
    bool status_message = false;
    bool ended() const { return !msg && !status_message; }
};

// Waits for each next message of a subscription. Dropped messages (a burst) are counted and
// do not end it; neither does any other status while the subscription and its connection
// are still there.
Next next_message(natsConnection* nc, natsSubscription* sub, natsStatus& status, Drops& drops) {
    for (;;) {
        natsMsg* m = nullptr;
        status = natsSubscription_NextMsg(&m, sub, 3600 * 1000);
        if (status == NATS_OK) return Next{MsgPtr(m)};
        if (status == NATS_SLOW_CONSUMER) {
            drops.check(sub);
            continue;
        }
        if (status == NATS_TIMEOUT) continue;
        if (!natsSubscription_IsValid(sub) || natsConnection_IsClosed(nc)) return Next{};
        if (status == NATS_NO_RESPONDERS) return Next{nullptr, true};
        // Anything else on a live subscription: not the end of it. A short pause keeps a
        // status that repeats from spinning.
        logger()->debug("A message on a subscription could not be read ({}); reading goes on",
                        natsStatus_GetText(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

// The error reply of a request whose handling failed.
std::string error_reply(const std::string& text) { return compact(Json{{"error", text}}); }

quorvin_core::Expected<> publish(natsConnection* nc, const char* subject, const std::string& data) {
    natsStatus s = natsConnection_Publish(nc, subject, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return quorvin_core::failure(natsStatus_GetText(s));
    return {};
}

// Erasures wait for the tracker (up to 10 s each): they are answered on a thread of their
// own, one after the other, so that a burst of them holds up none of the subject's other
// requests (a status, a snapshot). At most MAX_WAITING wait; beyond, one is answered with an
// error at once. The thread ends, after the erasures already taken, with the subscription.
class Erasures {
public:
    static constexpr size_t MAX_WAITING = 64;
    using Answer = std::function<Reply(const NatsRequest&)>;
    Erasures(natsConnection* nc, Answer answer) : nc_(nc), answer_(std::move(answer)), thread_([this] { run(); }) {}
    ~Erasures() {
        {
            quorvin_core::MutexLock lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Erasures(const Erasures&) = delete;
    Erasures& operator=(const Erasures&) = delete;

    // False when too many wait (the caller answers).
    bool offer(NatsRequest request, std::string reply_to) {
        {
            quorvin_core::MutexLock lock(mutex_);
            if (waiting_.size() >= MAX_WAITING) return false;
            waiting_.emplace_back(std::move(request), std::move(reply_to));
        }
        changed_.notify_one();
        return true;
    }

private:
    void run() {
        for (;;) {
            std::pair<NatsRequest, std::string> next;
            {
                quorvin_core::MutexLock lock(mutex_);
                while (waiting_.empty() && !ended_) changed_.wait(mutex_);
                if (waiting_.empty()) return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            Reply reply;
            try {
                reply = answer_(next.first);
            } catch (const std::exception& e) {
                logger()->error("Request 'erase' failed: {}", quorvin_core::long_form(e));
                reply.bytes = error_reply(quorvin_core::long_form(e));
            }
            if (reply.bytes && !next.second.empty()) (void)publish(nc_, next.second.c_str(), *reply.bytes);
        }
    }

    natsConnection* nc_;
    Answer answer_;
    quorvin_core::Mutex mutex_;
    quorvin_core::CondVar changed_;
    std::deque<std::pair<NatsRequest, std::string>> waiting_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace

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

// Each subscription returns when it ends (true), or at once when it is off by choice
// (false: there is nothing to serve, and nothing to start again).
bool subscribe_quorvin(natsConnection* nc, std::vector<std::filesystem::path> id_files) {
    SubscriptionPtr sub = subscribe(nc, "quorvin");
    if (!sub) return true;
    logger()->info("Subscribed to quorvin.");
    natsStatus status = NATS_OK;
    bool id_failed = false;
    Drops drops{"quorvin"};
    // Every message on quorvin gets its announcement, a status message too.
    for (Next next; !(next = next_message(nc, sub.get(), status, drops)).ended();) {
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
        if (auto sent = publish(nc, "quorvin.register", compact(announcement)); !sent) {
            logger()->error("Discovery stopped: cannot publish on quorvin.register: {}", sent.error());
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
    Erasures erasures(nc, [&](const NatsRequest& request) {
        return handle_request(request, *frame, app, instance, subject, report);
    });
    for (Next next; !(next = next_message(nc, sub.get(), status, drops)).ended();) {
        if (!next.msg) {
            // A status message is no request: not answered, counted with the malformed ones.
            NATS_STATS().malformed();
            logger()->debug("Malformed request on {}: a status message (no responders)", subject);
            continue;
        }
        const MsgPtr& msg = next.msg;
        std::string_view body(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
        quorvin_core::Expected<NatsRequest> request = parse_request(body);
        if (!request) {
            // Not answered; counted, and shown to whoever looks for it.
            NATS_STATS().malformed();
            if (logger()->should_log(spdlog::level::debug)) {
                std::string start =
                    Json(std::string(body.substr(0, 64))).dump(-1, ' ', false, Json::error_handler_t::replace);
                logger()->debug("Malformed request on {} ({} bytes): {} ({})", subject, body.size(), start,
                                request.error());
            }
            continue;
        }
        const char* to = natsMsg_GetReply(msg.get());
        if (request->command == "erase") {
            if (!erasures.offer(std::move(*request), to ? to : ""))
                if (to && *to)
                    (void)publish(nc, to,
                                  error_reply(fmt::format("{} erasures wait already: ask again in a while",
                                                          Erasures::MAX_WAITING)));
            continue;
        }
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
        if (reply.bytes && to && *to) (void)publish(nc, to, *reply.bytes);  // failures are not retried
    }
    logger()->error("Subscription to {} ended: {}", subject, natsStatus_GetText(status));
    return true;
}
}  // namespace quorvin_networking::quorvin_nats::detail
