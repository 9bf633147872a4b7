// Loopback TCP servers for the front-end links: listening, accepting, whole writes and reads.
//
// Listeners set SO_REUSEADDR so that a kiosk restarted right after a crash binds its ports
// at once instead of failing on connections left in TIME_WAIT. Errors carry the OS text.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvin_core/expected.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::tcp {

// Whether the peer of a connection to this machine still holds its socket open (it may have
// shut down its sending side): true, false (closed by its owner, or gone), or nothing when
// it cannot be told (the peer is elsewhere, or the system refuses the question).
std::optional<bool> local_peer_open(int fd);

// An owned socket descriptor, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Writes all bytes; on failure gives the OS error text. `written` tells how many bytes
    // went out.
    quorvin_core::Expected<> write_all(const void* data, size_t size, size_t* written = nullptr);
    // Writes one frame of the JSON links: the body's length (u32, little-endian), then the
    // body, in one write so that they travel in one segment. `written` as for write_all.
    quorvin_core::Expected<> write_frame(std::string_view body, size_t* written = nullptr);
    // Writes every iovec completely (batched writev); the vector is consumed.
    quorvin_core::Expected<> writev_all(std::vector<iovec>& iov);
    // Reads exactly `size` bytes; an orderly end of stream is an error too.
    quorvin_core::Expected<> read_exact(void* out, size_t size);
    // True when the peer has closed or reset the connection. Never waits; bytes the peer
    // sent on a link where it has nothing to say are read and dropped. A peer that only
    // shut down its sending side (a client that only reads) is not gone: once its end of
    // stream has come, the peer's socket on this machine is asked for, and the peer is gone
    // when nobody holds that socket any more.
    bool peer_gone();

private:
    quorvin_utils::io::Fd fd_;
};

class Listener {
public:
    // Listens on 127.0.0.1:port; throws with the OS error when that fails.
    explicit Listener(uint16_t port);
    // The next client, or the OS error text.
    quorvin_core::Expected<Socket> accept();
    uint16_t port() const { return port_; }

private:
    Socket socket_;
    uint16_t port_;
};

// Serves the clients of a front-end link one at a time, for ever: accepts one, tells
// `connected(true)`, runs `serve(client)` until it returns (the client is gone), tells
// `connected(false)`. A failed accept is handed to `accept_failed` with its cause, and the
// next client is awaited.
template <typename Connected, typename Failed, typename Serve>
[[noreturn]] void serve_clients(Listener& listener, Connected connected, Failed accept_failed, Serve serve) {
    for (;;) {
        quorvin_core::Expected<Socket> client = listener.accept();
        if (!client) {
            accept_failed(client.error());
            continue;
        }
        connected(true);
        serve(*client);
        connected(false);
    }
}

}  // namespace quorvin_unity::tcp
