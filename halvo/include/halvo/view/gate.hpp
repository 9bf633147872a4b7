// The live view's front door. A page for people, reachable from the network, must not take
// what the kiosk needs for its visitors: threads, descriptors, time.
//
// One thread accepts connections and holds each, without a thread of its own, until its
// request head (request line and headers) has arrived; a head that takes longer than
// `head_deadline` (a client that sends a byte a second) is dropped. At most `waiting`
// connections wait for their head: a new one takes the place of the oldest. Complete
// requests go to `handlers` threads (at most `ready` queued; beyond, refused). So the view
// holds at most waiting + ready + handlers descriptors, whatever the network sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace httplib {
class Server;
}
struct ssl_ctx_st;

namespace halvo::gate {

struct Limits {
    size_t waiting = 200;
    size_t ready = 32;
    size_t handlers = 10;
    std::chrono::milliseconds head_deadline{3000};
    // A head still incomplete at this size is handed over as it is (the server refuses it).
    size_t head_bytes = 16 << 10;
    // Connections speak TLS: what must arrive before a connection is handed over is the
    // client's first TLS record (its hello); the handshake and the request head are then read
    // within the handler's read time.
    bool tls = false;
};

// Descriptors kept for the kiosk's own work (camera, detector, front-end, outbox, uploads,
// NATS); the view's bound is cut so that it never takes them.
inline constexpr size_t DESCRIPTOR_RESERVE = 512;

// The limits for a process allowed `descriptors` open files: `base`, with fewer waiting
// connections when the view's total would reach into the reserve (at least 8).
Limits fitted(Limits base, uint64_t descriptors);

struct Stats {
    std::atomic<uint64_t> open{0};     // connections the view holds
    std::atomic<uint64_t> slow{0};     // dropped: no complete head within the deadline
    std::atomic<uint64_t> crowded{0};  // dropped or refused: the bound was reached
};
Stats& GATE_STATS();

// A listening TCP socket on host:port (SO_REUSEADDR, non-blocking, close-on-exec). Throws
// with the system's reason.
int listen_tcp(const std::string& host, uint16_t port);

// Answers one connection whose request head has arrived; the gate closes it afterwards.
using Serve = std::function<void(int fd)>;

// Serves `listener` for ever; throws when the system refuses the gate's own work.
[[noreturn]] void run(int listener, Limits limits, Serve serve);

// Gives `server` the gate's listener as its own. httplib ends a streamed answer as soon as
// its server has no listening socket (it takes that for a shutdown); the server never
// accepts on it: the gate does.
void attach(httplib::Server& server, int listener);

// Answers one connection with `server`'s routes (one request, then the connection closes).
// Reads end `read_time` after the call; a write that waits `write_time` fails.
void serve_http(httplib::Server& server, int fd, std::chrono::milliseconds read_time = std::chrono::seconds(5),
                std::chrono::milliseconds write_time = std::chrono::seconds(5));

// The same over TLS with `tls` (a server context, ssl_ctx_st): the handshake, then one
// request; a handshake that fails or does not end within `read_time` closes the connection.
void serve_https(httplib::Server& server, ssl_ctx_st* tls, int fd,
                 std::chrono::milliseconds read_time = std::chrono::seconds(5),
                 std::chrono::milliseconds write_time = std::chrono::seconds(5));

}  // namespace halvo::gate
