// The live view's front door. A page for people, reachable from the network, must not take
// what the kiosk needs for its visitors: threads, descriptors, time.
//
// One thread accepts connections and holds each, without a thread of its own, until its
// request head (request line and headers) has arrived, over TLS after the handshake the gate
// makes itself; a handshake and head that take longer than `head_deadline` together (a
// client that sends a byte a second, a stalled handshake) are dropped, a head larger than
// `head_bytes` is answered 431. At most `waiting`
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
struct ssl_st;

namespace halvo::gate {

struct Limits {
    size_t waiting = 200;
    size_t ready = 32;
    size_t handlers = 10;
    std::chrono::milliseconds head_deadline{3000};
    // A head still incomplete at this size is answered 431 by the gate.
    size_t head_bytes = 16 << 10;
};

// Descriptors kept for the kiosk's own work (camera, detector, front-end, outbox, uploads,
// NATS); the view's bound is cut so that it never takes them.
inline constexpr size_t DESCRIPTOR_RESERVE = 512;

// The limits for a process allowed `descriptors` open files: `base`, with fewer waiting
// connections when the view's total would reach into the reserve (at least 8).
Limits fitted(Limits base, uint64_t descriptors);

struct Stats {
    std::atomic<uint64_t> open{0};       // connections the view holds
    std::atomic<uint64_t> slow{0};       // dropped: no handshake and complete head within the deadline
    std::atomic<uint64_t> crowded{0};    // dropped or refused: the bound was reached
    std::atomic<uint64_t> too_large{0};  // answered 431: a head that fills the gate's buffer
    std::atomic<uint64_t> handshake{0};  // dropped: the TLS handshake failed
    std::atomic<uint64_t> not_tls{0};    // answered 400: plain HTTP on the HTTPS port
};
Stats& GATE_STATS();

// A listening TCP socket on host:port (SO_REUSEADDR, non-blocking, close-on-exec). Throws
// with the system's reason.
int listen_tcp(const std::string& host, uint16_t port);

// A connection whose request head has arrived: its descriptor, its TLS session (handshake
// made) when it speaks TLS, and what the gate read of it (the head, perhaps more). The
// handler's thread frees the session and closes the descriptor after `Serve`.
struct Arrived {
    int fd = -1;
    ssl_st* ssl = nullptr;
    std::string read;
};
using Serve = std::function<void(Arrived& connection)>;

// Serves `listener` for ever; throws when the system refuses the gate's own work.
// With `tls` (a server context), every connection speaks TLS: the gate makes the handshake
// and reads the head within the same deadline.
[[noreturn]] void run(int listener, Limits limits, Serve serve, ssl_ctx_st* tls = nullptr);

// Gives `server` the gate's listener as its own. httplib ends a streamed answer as soon as
// its server has no listening socket (it takes that for a shutdown); the server never
// accepts on it: the gate does.
void attach(httplib::Server& server, int listener);

// Answers one arrived connection with `server`'s routes (one request, then the connection
// closes). The rest of the request (a body) is read within `read_time`; a write that waits
// `write_time` fails.
void serve(httplib::Server& server, Arrived& connection, std::chrono::milliseconds read_time = std::chrono::seconds(5),
           std::chrono::milliseconds write_time = std::chrono::seconds(5));

}  // namespace halvo::gate
